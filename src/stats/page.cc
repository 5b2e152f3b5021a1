// The status page: its template and what fills it.
#include <mstch/mstch.hpp>
#include <mutex>

#include "base/log.h"
#include "stats/stats.h"

namespace posnode::stats {
namespace {

// Mustache template for the whole page. {{#X}}…{{/X}} repeats its body once per element when X is
// an array, and shows it only when X is true when X is a bool. {{^Served}} shows its body only
// when Served is false. Every {{Tag}} value passes through mstch's escape function, which
// RenderPage sets to EscapeHtml.
constexpr char kPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Posnode Stats</title>
<style>
body { font-family: Arial, sans-serif; height: 100%; }
h1, p { text-align: center; }
table { width: 50%; margin: 25px auto; border-collapse: collapse; }
th, td { padding: 10px; border: 1px solid #ddd; text-align: left; }
th { background-color: #f2f2f2; }
caption { font-size: 1.12em; }
</style>
</head>
<body>
<h1>Posnode Stats</h1>
<p>Hostname: {{Hostname}}</p>
<p>Date: {{Date}}</p>
<table>
<caption><b>System Stats</b></caption>
<thead><tr><th>Metric</th><th>Value</th></tr></thead>
<tbody>
<tr><td>Uptime</td><td>{{Uptime}}</td></tr>
<tr><td>CPU Usage</td><td>{{CpuUsage}}</td></tr>
<tr><td>CPU Temp</td><td>{{CpuTemp}}</td></tr>
<tr><td>Memory Usage</td><td>{{MemoryUsage}}</td></tr>
<tr><td>Disk Usage</td><td>{{DiskData}}</td></tr>
</tbody>
</table>
<table>
<caption><b>Network</b></caption>
<thead><tr><th>Type</th><th>Addr</th><th>Mac</th></tr></thead>
<tbody>
{{#IpAddrs}}<tr><td>{{Type}}</td><td>{{Addr}}</td><td>{{Mac}}</td></tr>
{{/IpAddrs}}</tbody>
</table>
<table>
<caption><b>PosNode</b></caption>
<thead><tr><th>Key</th><th>Value</th></tr></thead>
<tbody>
<tr><td>Id</td><td>{{PosNodeId}}</td></tr>
<tr><td>Identifier</td><td>{{PosNodeIdentifier}}</td></tr>
<tr><td>ActivationCode</td><td>{{PosNodeActivationCode}}</td></tr>
{{#JobJournalUnavailable}}<tr><td>Job journal</td><td>unavailable: a retried job may print twice</td></tr>
{{/JobJournalUnavailable}}{{#HasEventsOff}}<tr><td>Events</td><td>off: {{EventsOff}}</td></tr>
{{/HasEventsOff}}</tbody>
</table>
<table>
<caption><b>Available USB Devices</b></caption>
<thead><tr><th>Id</th><th>Bus</th><th>Device</th><th>Desctiption</th></tr></thead>
<tbody>
{{#SystemUSBDevices}}<tr><td>{{Id}}</td><td>{{Bus}}</td><td>{{Device}}</td><td>{{Description}}</td></tr>
{{/SystemUSBDevices}}</tbody>
</table>
<table>
<caption><b>Allowed Peripherals</b></caption>
<thead><tr><th>Event</th><th>PeripheralUid</th><th>Type</th><th>Name</th><th>Supported</th></tr></thead>
<tbody>
{{#Peripherals}}<tr><td>{{Event}}</td><td>{{PeripheralUid}}</td><td>{{Type}}</td><td>{{Name}}{{#HasPrinterStatus}} ({{PrinterStatus}}){{/HasPrinterStatus}}</td><td>{{Supported}}</td></tr>
{{/Peripherals}}</tbody>
</table>
<table>
<caption><b>RabbitMQ Queues</b></caption>
<thead><tr><th>Name</th></tr></thead>
<tbody>
{{#RabbitmqQueues}}<tr><td>{{Name}}{{^Served}} (not served now){{/Served}}{{#Refused}}: {{Refusal}}{{/Refused}}</td></tr>
{{/RabbitmqQueues}}</tbody>
</table>
<table>
<caption><b>Firewall Service Check</b></caption>
<thead><tr><th>Key</th><th>State</th></tr></thead>
<tbody>
<tr><td>Puppet ({{PuppetIpPort}})</td><td>{{PuppetOk}}</td></tr>
<tr><td>RabbitMQ ({{RabbitMQIpPort}})</td><td>{{RabbitMQOk}}</td></tr>
<tr><td>NETS ECR ({{NetsIpPort}})</td><td>{{NetsOk}}</td></tr>
</tbody>
</table>
</body>
</html>
)";

// &, <, >, ", ' and + as character references.
std::string EscapeHtml(const std::string& text) {
  // The output is at least as long as the input, so reserving the input size avoids the early
  // reallocations.
  std::string out;
  out.reserve(text.size());
  // Each character is copied or replaced on its own. For example, "a<b+c" becomes "a&lt;b&#43;c".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Gives a value the template prints as text. A raw bool in the context would act as a section
// condition instead of a printable value.
std::string Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

Result<std::string> RenderPage(const HostStats& s) {
  // mstch::config::escape is process-wide state. call_once sets it once, even when several builder
  // threads render at the same time, and before the first render.
  static std::once_flag escape_once;
  std::call_once(escape_once, [] { mstch::config::escape = EscapeHtml; });
  // Joins CpuTemp with single spaces inside brackets. For example, {"41.0","43.5"} gives "[41.0
  // 43.5]", and an empty list gives "[]".
  std::string temps = "[";
  for (size_t i = 0; i < s.CpuTemp.size(); ++i) temps += (i ? " " : "") + s.CpuTemp[i];
  temps += "]";
  mstch::array addrs, devices, peripherals, queues;
  // Each list becomes an mstch array of maps. The map keys must match the tags inside the matching
  // template section.
  for (const IpAddr& a : s.IpAddrs) {
    addrs.push_back(mstch::map{{"Type", a.Type}, {"Addr", a.Addr}, {"Mac", a.Mac}});
  }
  for (const SystemUSBDevice& d : s.SystemUSBDevices) {
    devices.push_back(mstch::map{
        {"Id", d.Id}, {"Bus", d.Bus}, {"Device", d.Device}, {"Description", d.Description}});
  }
  // HasPrinterStatus is false for an empty status, so the template then drops the whole " (…)"
  // suffix after the name.
  for (const auto& p : s.PosNode.Peripherals) {
    peripherals.push_back(mstch::map{{"Event", p.Event},
                                     {"PeripheralUid", p.PeripheralUid},
                                     {"Type", p.Type},
                                     {"Name", p.Name},
                                     {"HasPrinterStatus", !p.PrinterStatus.empty()},
                                     {"PrinterStatus", p.PrinterStatus},
                                     {"Supported", Bool(p.Supported)}});
  }
  // Starts from the served flags so the rows come out in name order.
  std::map<std::string, bool> listed = s.RabbitmqQueues;  // a std::map: sorted by name
  // A refused queue with no served entry is added as not served. try_emplace keeps any existing
  // flag. For example, {a:true} plus refusals {b:"x"} gives rows "a" and "b (not served now): x".
  for (const auto& [name, why] : s.RabbitmqQueueRefusals) listed.try_emplace(name, false);
  for (const auto& [name, served] : listed) {
    auto refusal = s.RabbitmqQueueRefusals.find(name);
    // Refusal is an empty string when there is no refusal, so every row map has the same four
    // keys.
    const bool refused = refusal != s.RabbitmqQueueRefusals.end();
    queues.push_back(mstch::map{{"Name", name},
                                {"Served", served},
                                {"Refused", refused},
                                {"Refusal", refused ? refusal->second : std::string()}});
  }
  // The keys here must match the template's top-level tag names. Sections with an empty list or a
  // false flag render nothing.
  mstch::map context{{"Hostname", s.Hostname},
                     {"Date", s.Date},
                     {"Uptime", s.Uptime},
                     {"CpuUsage", s.CpuUsage},
                     {"CpuTemp", temps},
                     {"MemoryUsage", s.MemoryUsage},
                     {"DiskData", s.DiskData},
                     {"IpAddrs", addrs},
                     {"PosNodeId", s.PosNode.Id},
                     {"PosNodeIdentifier", s.PosNode.Identifier},
                     {"PosNodeActivationCode", s.PosNode.ActivationCode},
                     {"JobJournalUnavailable", s.PosNode.JobJournalUnavailable},
                     {"HasEventsOff", !s.PosNode.EventsOff.empty()},
                     {"EventsOff", s.PosNode.EventsOff},
                     {"SystemUSBDevices", devices},
                     {"Peripherals", peripherals},
                     {"RabbitmqQueues", queues},
                     {"PuppetIpPort", s.PuppetIpPort},
                     {"PuppetOk", Bool(s.PuppetOk)},
                     {"RabbitMQIpPort", s.RabbitMQIpPort},
                     {"RabbitMQOk", Bool(s.RabbitMQOk)},
                     {"NetsIpPort", s.NetsIpPort},
                     {"NetsOk", Bool(s.NetsOk)}};
  // Exceptions thrown while rendering come back as a failed Result with a "template: webpage: "
  // prefix, not as a thrown exception.
  try {
    return mstch::render(kPage, context);
  } catch (const std::exception& e) {
    return Fail(std::string("template: webpage: ") + e.what());
  }
}

// Builds one snapshot per call. The fixed host readings come first, then the optional inputs
// callbacks, each called only when it is set. Unset callbacks leave the default-constructed
// fields.
HostStats CollectHostStats(const Sources& sources, const PageInputs& inputs) {
  HostStats s;
  s.Hostname = getHostName(sources);
  s.Uptime = getUptime(sources);
  s.Date = getDate();
  s.CpuUsage = getcpuUsage(sources);
  s.MemoryUsage = getMemoryUsage(sources);
  s.DiskData = getDiskUsage(sources);
  s.CpuTemp = getCpuTemp(sources);
  s.IpAddrs = getIpAddrs(sources);
  if (inputs.pos_node) s.PosNode = inputs.pos_node();
  // Without target_hosts, the three hosts are empty strings. resize then pads or trims any
  // returned list to exactly three, so indexing 0..2 below stays in range. For example, {"h"}
  // becomes {"h","",""}.
  std::vector<std::string> hosts =
      inputs.target_hosts ? inputs.target_hosts() : std::vector<std::string>(3);
  hosts.resize(3);
  // Index i pairs hosts[i] with ports[i] and with the matching address and ok fields: 0 is Puppet,
  // 1 is RabbitMQ, 2 is NETS.
  const char* ports[3] = {"8140", "5671", "6001"};
  std::string* addresses[3] = {&s.PuppetIpPort, &s.RabbitMQIpPort, &s.NetsIpPort};
  bool* oks[3] = {&s.PuppetOk, &s.RabbitMQOk, &s.NetsOk};
  // Each target gets both its host:port text and the result of checkIpAndPort on the same host and
  // port.
  for (int i = 0; i < 3; ++i) {
    *addresses[i] = JoinHostPort(hosts[i], ports[i]);
    *oks[i] = checkIpAndPort(hosts[i], ports[i], sources);
  }
  s.SystemUSBDevices = getSystemUSBDevices(sources);
  // The served flags and the refusals are gathered separately. RenderPage merges them into a
  // single queue list.
  if (inputs.queues) s.RabbitmqQueues = inputs.queues();
  if (inputs.queue_refusals) s.RabbitmqQueueRefusals = inputs.queue_refusals();
  return s;
}

}  // namespace posnode::stats
