// Placeholder translation unit until this floor's first module lands.
