// The database loader against arbitrary file contents: every input must give a tree or a
// refusal, without over-reads, huge allocations or deep recursion. A tree that loads must
// survive a save and reload unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "storage/free_base_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = storage::DecodeImage(std::span(data, size));
  if (!image) return 0;
  const std::string saved = storage::EncodeImage(image->header, image->root);
  auto reloaded = storage::DecodeImage(
      std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
  if (!reloaded) std::abort();
  if (storage::EncodeImage(reloaded->header, reloaded->root) != saved) std::abort();
  return 0;
}
