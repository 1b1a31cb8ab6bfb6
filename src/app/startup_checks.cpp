#include "app/startup_checks.h"

#include <chrono>
#include <filesystem>

#include "node/base/bootnode_pool.h"
#include "node/base/dns_txt.h"
#include "node/base/system_settings.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvane::app {

namespace {

// A DNS answer that takes longer than this holds start-up for nothing.
constexpr auto kDiscoveryTimeout = std::chrono::seconds(10);

bool readSettingsBool(const std::string& dataDir, const std::string& label, const std::string& key) {
  auto path = (std::filesystem::path(dataDir) / "settings.json").string();
  log::line("[DEBUG {}] Looking for settings at: {}", label, path);
  if (!file::exists(path)) {
    log::line("[DEBUG {}] settings.json does not exist", label);
    return false;
  }
  auto text = file::read_file(path);
  if (!text) {
    log::line("[DEBUG {}] Error reading settings.json: {}", label, text.error());
    return false;
  }
  log::line("[DEBUG {}] settings.json content: {}", label, *text);
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) {
    log::line("[DEBUG {}] Error parsing settings.json: {}", label,
              doc ? std::string("settings.json does not hold a JSON object") : doc.error().message());
    return false;
  }
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_boolean()) {
    log::line("[DEBUG {}] {} key not found", label, key);
    return false;
  }
  log::line("[DEBUG {}] {} = {}", label, key, it->get<bool>());
  return it->get<bool>();
}

std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool checkPrivatePeersEnabled(const std::string& dataDir) {
  return readSettingsBool(dataDir, "checkPrivatePeersEnabled", "privatePeersEnabled");
}

bool checkTunEnabled(const std::string& dataDir) { return readSettingsBool(dataDir, "checkTunEnabled", "tunEnabled"); }

std::vector<std::string> bootnodeAddressesFromTXT(const std::vector<std::string>& txt) {
  std::vector<std::string> out;
  for (const auto& record : txt) {
    if (!record.starts_with("dnsaddr=")) continue;
    std::string addr = trimmed(std::string_view(record).substr(8));
    if (addr.empty()) continue;
    out.push_back(node::StripCapabilitySuffixes(addr));
  }
  return out;
}

Result<std::vector<std::string>> discoverBootnodesFromDNS(const std::string& name,
                                                          const node::SystemSettings& settings) {
  if (settings.discoveryDomain.empty())
    return fail(Error("bootnode discovery domain is not set").wrap("DNS lookup failed"));
  auto txt = node::LookupTXT(name, settings.dnsResolver, Context::background().with_timeout(kDiscoveryTimeout));
  if (!txt) return fail(txt.error().wrap("DNS lookup failed"));
  return bootnodeAddressesFromTXT(*txt);
}

}  // namespace quorvane::app
