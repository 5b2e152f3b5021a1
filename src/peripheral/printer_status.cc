#include "peripheral/printer_status.h"

namespace posnode::peripheral {
namespace {

// Bits every real-time status byte has fixed: 0 and 7 clear, 1 and 4 set.
constexpr uint8_t kFixedMask = 0x93;
constexpr uint8_t kFixedBits = 0x12;

// n=1, printer status.
constexpr uint8_t kOffline = 0x08;
// n=2, offline cause.
constexpr uint8_t kCoverOpen = 0x04;
constexpr uint8_t kStoppedByPaperEnd = 0x20;
constexpr uint8_t kErrorOccurred = 0x40;
// n=3, error cause: autocutter, unrecoverable, auto-recoverable.
constexpr uint8_t kErrorCauses = 0x08 | 0x20 | 0x40;
// n=4, paper roll sensor: either bit of a pair reports the condition (some
// printers set only one).
constexpr uint8_t kNearEnd = 0x0c;
constexpr uint8_t kPaperEnd = 0x60;

struct Named {
  PrinterState state;
  const char* name;
  const char* words;
};
constexpr Named kNames[] = {
    {PrinterState::kUnknown, "unknown", "status unknown"},
    {PrinterState::kReady, "ready", "ready"},
    {PrinterState::kPaperNearEnd, "paper-near-end", "paper running low"},
    {PrinterState::kPaperEnd, "paper-end", "out of paper"},
    {PrinterState::kCoverOpen, "cover-open", "cover open"},
    {PrinterState::kOffline, "offline", "offline"},
    {PrinterState::kError, "error", "printer error"},
};

const Named& Find(PrinterState state) {
  for (const Named& named : kNames) {
    if (named.state == state) return named;
  }
  return kNames[0];
}

}  // namespace

PrinterState DecodePrinterStatus(const PrinterStatusAnswers& answers) {
  for (const std::optional<uint8_t>& answer : answers) {
    if (!answer || (*answer & kFixedMask) != kFixedBits) return PrinterState::kUnknown;
  }
  const uint8_t printer = *answers[0], offline_cause = *answers[1], error_cause = *answers[2],
                paper = *answers[3];
  if (offline_cause & kCoverOpen) return PrinterState::kCoverOpen;
  if ((offline_cause & kStoppedByPaperEnd) || (paper & kPaperEnd)) return PrinterState::kPaperEnd;
  if ((offline_cause & kErrorOccurred) || (error_cause & kErrorCauses)) return PrinterState::kError;
  if (printer & kOffline) return PrinterState::kOffline;
  if (paper & kNearEnd) return PrinterState::kPaperNearEnd;
  return PrinterState::kReady;
}

bool MayProvokeAnswers(std::string_view job) {
  struct Command {
    char lead;
    std::string_view next;  // the bytes that may follow it
  };
  static constexpr Command kAnswered[] = {
      {'\x10', "\x04"},      // DLE EOT
      {'\x1b', "uv"},        // ESC u, ESC v
      {'\x1d', "rIa("},      // GS r, GS I, GS a, GS (
  };
  for (const Command& command : kAnswered) {
    for (size_t at = job.find(command.lead); at != std::string_view::npos && at + 1 < job.size();
         at = job.find(command.lead, at + 1)) {
      if (command.next.find(job[at + 1]) != std::string_view::npos) return true;
    }
  }
  return false;
}

const char* PrinterStateName(PrinterState state) { return Find(state).name; }

const char* PrinterStateWords(PrinterState state) { return Find(state).words; }

std::optional<PrinterState> PrinterStateFromName(const std::string& name) {
  for (const Named& named : kNames) {
    if (name == named.name) return named.state;
  }
  return std::nullopt;
}

}  // namespace posnode::peripheral
