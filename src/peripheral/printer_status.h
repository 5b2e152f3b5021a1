// What a receipt printer says about itself: the ESC/POS real-time status
// requests (DLE EOT n, bytes 10 04 n) and the one state the page, the
// replies and the log show for their answers.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace posnode::peripheral {

enum class PrinterState {
  kUnknown,  // no IN endpoint, no answer in time, or an answer that is no status byte
  kReady,
  kPaperNearEnd,
  kPaperEnd,
  kCoverOpen,
  kOffline,
  kError,
};

// The four requests in one write: printer status (n=1), offline cause
// (n=2), error cause (n=3) and paper roll sensor (n=4).
inline constexpr char kPrinterStatusRequest[] = "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04";
inline constexpr size_t kPrinterStatusRequestSize = sizeof(kPrinterStatusRequest) - 1;

// One reading: the state and what it was read from.
struct PrinterStatus {
  PrinterState state = PrinterState::kUnknown;
  // The bytes answered, or why there were none, for the log:
  // "answers 12 12 12 12", "no answer to 10 04 01", "no IN endpoint".
  std::string detail;
  std::chrono::system_clock::time_point read_at{};  // when the answers came
};

// The answers to the four requests, in order; nullopt where none came.
using PrinterStatusAnswers = std::array<std::optional<uint8_t>, 4>;

// The state the answers add up to. Every answer must be there and be a
// status byte (bits 1 and 4 set, bits 0 and 7 clear); otherwise kUnknown.
// When several causes are reported the one a person must see first wins:
// cover open, paper end, error, offline, paper near end.
PrinterState DecodePrinterStatus(const PrinterStatusAnswers& answers);

// Whether `job` holds a command that makes an ESC/POS printer send bytes
// back on its IN endpoint: the real-time status request DLE EOT, the
// status transmissions ESC u, ESC v, GS r, the printer ID GS I, automatic
// status back GS a, and the GS ( functions. Bytes of an image that look like
// one count too: a false alarm costs only one more read.
bool MayProvokeAnswers(std::string_view job);

// "ready", "paper-near-end", "paper-end", "cover-open", "offline", "error"
// or "unknown": the value of a reply's "x-printer-status" header.
const char* PrinterStateName(PrinterState state);
// The state in words for the status page.
const char* PrinterStateWords(PrinterState state);
// The state of a name PrinterStateName gives; nullopt for any other text.
std::optional<PrinterState> PrinterStateFromName(const std::string& name);

}  // namespace posnode::peripheral
