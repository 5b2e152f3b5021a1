// The service's own printouts, each queued as one ESC/POS job.
#include "peripheral/peripheral.h"
#include "peripheral/escpos.h"

namespace posnode::peripheral {
namespace {

// Gives the label printed for a peripheral type; a type matching none of the four constants falls
// through to the last return.
std::string Caption(const std::string& type) {
  if (type == apispec_v2::kCashDrawer) return "Cash Drawer";
  if (type == apispec_v2::kBarcodePrinter) return "Barcode Printer";
  if (type == apispec_v2::kReceiptPrinter) return "Receipt Printer";
  if (type == apispec_v2::kRegularPrinter) return "Printer";
  return "Unkown";
}

}  // namespace

// The whole printout is concatenated into one string, so the queue gets it as a single job: a
// size-1 heading, the code at size 3, then a feed before the cut.
void Peripheral::PrintTemplateActivationCode(const std::string& code, PrintQueue& q) const {
  std::string job = initPrint() + feed(5) + setFontSize(1) + println("Activation Code") +
                    setFontSize(3) + println(code) + feed(8) + cutPaper();
  q.Send(std::move(job));
}

// Prints the peripheral's caption, name and GetVidPid() text between rules, so an unsupported
// device can be identified from the paper.
void Peripheral::PrintTemplateUnsupportedPeripheral(PrintQueue& q) const {
  const std::string rule = "---------------------";
  std::string job = initPrint() + feed(5) + setFontSize(2) + println("Non-supported device") +
                    setFontSize(1) + println("*********************") + println(Caption(Type)) +
                    println(rule) + println(Name) + println(rule) + GetVidPid() + feed(8) +
                    cutPaper();
  q.Send(std::move(job));
}

}  // namespace posnode::peripheral
