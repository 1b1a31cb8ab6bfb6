#include "node/base/system_settings.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvane::node {

namespace fs = std::filesystem;

namespace {

struct TextKey {
  const char* key;
  const char* env;
  std::string SystemSettings::*field;
};
struct ListKey {
  const char* key;
  const char* env;
  std::vector<std::string> SystemSettings::*field;
};
struct BoolKey {
  const char* key;
  const char* env;
  bool SystemSettings::*field;
};

constexpr TextKey kTextKeys[] = {
    {"admin_peer_id", "QUORVANE_ADMIN_PEER_ID", &SystemSettings::adminPeerID},
    {"turn_password", "QUORVANE_TURN_PASSWORD", &SystemSettings::turnPassword},
    {"chain_rpc", "QUORVANE_CHAIN_RPC", &SystemSettings::chainRPC},
    {"registry_contract", "QUORVANE_REGISTRY_CONTRACT", &SystemSettings::registryContract},
    {"token_contract", "QUORVANE_TOKEN_CONTRACT", &SystemSettings::tokenContract},
    {"faucet_contract", "QUORVANE_FAUCET_CONTRACT", &SystemSettings::faucetContract},
    {"manage_peers_contract", "QUORVANE_MANAGE_PEERS_CONTRACT", &SystemSettings::managePeersContract},
    {"update_server", "QUORVANE_UPDATE_SERVER", &SystemSettings::updateServer},
    {"update_public_key", "QUORVANE_UPDATE_PUBLIC_KEY", &SystemSettings::updatePublicKey},
    {"discovery_domain", "QUORVANE_DISCOVERY_DOMAIN", &SystemSettings::discoveryDomain},
    {"dns_resolver", "QUORVANE_DNS_RESOLVER", &SystemSettings::dnsResolver},
    {"ca_file", "QUORVANE_CA_FILE", &SystemSettings::caFile},
};
constexpr ListKey kListKeys[] = {
    {"doh_resolvers", "QUORVANE_DOH_RESOLVERS", &SystemSettings::dohResolvers},
    {"ip_echo_services", "QUORVANE_IP_ECHO_SERVICES", &SystemSettings::ipEchoServices},
};
constexpr BoolKey kBoolKeys[] = {
    {"nat_port_mapping", "QUORVANE_NAT_PORT_MAPPING", &SystemSettings::natPortMapping},
    {"turn_allow_loopback", "QUORVANE_TURN_ALLOW_LOOPBACK", &SystemSettings::turnAllowLoopback},
};

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::optional<bool> parseBool(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return false;
  return std::nullopt;
}

Status applyFile(SystemSettings& s, const fs::path& path, std::string_view text) {
  auto invalid = [&](const std::string& cause) {
    return fail("invalid network settings {}: {}", path.string(), cause);
  };
  auto doc = json::parse(text);
  if (!doc) return invalid(doc.error().message());
  if (!doc->is_object()) return invalid("the top level is not a JSON object");
  for (const auto& k : kTextKeys) {
    auto it = doc->find(k.key);
    if (it == doc->end()) continue;
    if (!it->is_string()) return invalid(fmt::format("\"{}\" must be a string", k.key));
    s.*k.field = it->get<std::string>();
  }
  for (const auto& k : kListKeys) {
    auto it = doc->find(k.key);
    if (it == doc->end()) continue;
    if (!it->is_array()) return invalid(fmt::format("\"{}\" must be an array of strings", k.key));
    std::vector<std::string> items;
    for (const auto& e : *it) {
      if (!e.is_string()) return invalid(fmt::format("\"{}\" must be an array of strings", k.key));
      items.push_back(e.get<std::string>());
    }
    s.*k.field = std::move(items);
  }
  for (const auto& k : kBoolKeys) {
    auto it = doc->find(k.key);
    if (it == doc->end()) continue;
    if (!it->is_boolean()) return invalid(fmt::format("\"{}\" must be true or false", k.key));
    s.*k.field = it->get<bool>();
  }
  return ok();
}

Status applyEnv(SystemSettings& s, const EnvLookup& env) {
  for (const auto& k : kTextKeys) {
    if (auto v = env(k.env)) s.*k.field = *v;
  }
  for (const auto& k : kListKeys) {
    if (auto v = env(k.env)) s.*k.field = splitList(*v);
  }
  for (const auto& k : kBoolKeys) {
    if (auto v = env(k.env)) {
      auto b = parseBool(*v);
      if (!b) return fail("invalid value of {}: {}", k.env, *v);
      s.*k.field = *b;
    }
  }
  return ok();
}

}  // namespace

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<SystemSettings> LoadSystemSettingsFrom(const std::optional<fs::path>& file, bool fileRequired,
                                              const EnvLookup& env) {
  SystemSettings s;
  if (file) {
    std::error_code ec;
    bool present = fs::exists(*file, ec);
    if (present || fileRequired) {
      auto text = file::read_file(*file);
      if (!text) return fail("failed to read network settings {}: {}", file->string(), text.error().message());
      if (auto st = applyFile(s, *file, *text); !st) return std::unexpected(st.error());
    }
  }
  if (auto st = applyEnv(s, env); !st) return std::unexpected(st.error());
  return s;
}

Result<SystemSettings> LoadSystemSettings() {
  if (auto named = processEnv("QUORVANE_NETWORK"); named && !named->empty()) {
    return LoadSystemSettingsFrom(fs::path(*named), true, processEnv);
  }
  fs::path dir = file::executable_dir();
  if (dir.empty()) return LoadSystemSettingsFrom(std::nullopt, false, processEnv);
  return LoadSystemSettingsFrom(dir / "network.json", false, processEnv);
}

}  // namespace quorvane::node
