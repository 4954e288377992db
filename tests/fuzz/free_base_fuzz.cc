// The database loader against arbitrary file contents: every input must give a tree or a
// refusal, without over-reads, huge allocations or deep recursion. A tree that loads must
// survive a save and reload unchanged. The same bytes go through the journal's reader, as a
// whole journal file and as the payload of one record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "storage/free_base_format.h"
#include "storage/free_base_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto scan = storage::ScanJournal(std::span(data, size));
  if (scan.intact_end > size) std::abort();
  for (const auto payload : scan.payloads) storage::DecodeJournalOps(payload);
  storage::DecodeJournalOps(std::span(data, size));
  auto image = storage::DecodeImage(std::span(data, size));
  if (!image) return 0;
  const std::string saved = storage::EncodeImage(image->header, image->root);
  auto reloaded = storage::DecodeImage(
      std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
  if (!reloaded) std::abort();
  if (storage::EncodeImage(reloaded->header, reloaded->root) != saved) std::abort();
  return 0;
}
