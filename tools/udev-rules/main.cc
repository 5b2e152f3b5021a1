// posnode-udev-rules: prints the udev rules that let the service's group
// open the USB devices of a catalogue.
//
//   posnode-udev-rules [--group NAME] [CATALOGUE]
//
// CATALOGUE defaults to allowed_peripherals.yaml in the working directory,
// NAME to posnode. On any error nothing is printed to standard output and
// the exit status is 1 (2 for a bad command line), so that
// `posnode-udev-rules ... > rules.tmp && mv rules.tmp 60-posnode.rules`
// never installs a partial file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarnudev/catalogue.h"
#include "tarnudev/udev_rules.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: posnode-udev-rules [--group NAME] [CATALOGUE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string group = "posnode";
  std::string path = posnode::tarnudev::kCatalogueFileName;
  bool have_path = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--group" && i + 1 < args.size()) {
      group = args[++i];
    } else if (args[i] == "-h" || args[i] == "--help") {
      Usage();
      return 0;
    } else if (!args[i].empty() && args[i][0] != '-' && !have_path) {
      path = args[i];
      have_path = true;
    } else {
      return Usage();
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "posnode-udev-rules: cannot read %s\n", path.c_str());
    return 1;
  }
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto catalogue = posnode::tarnudev::ParseAllowedPeripherals(yaml);
  if (!catalogue) {
    std::fprintf(stderr, "posnode-udev-rules: %s: %s\n", path.c_str(),
                 catalogue.error().text().c_str());
    return 1;
  }
  auto rules = posnode::tarnudev::UdevRules(*catalogue, group, path);
  if (!rules) {
    std::fprintf(stderr, "posnode-udev-rules: %s: %s\n", path.c_str(), rules.error().text().c_str());
    return 1;
  }
  std::fwrite(rules->data(), 1, rules->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
