#pragma once
// SystemSettings: the settings of the system as a whole, the same on every node of one
// network: who the administrator is, where the chain, the contracts, the update server,
// the bootnode discovery records and the outside helper services live.
//
// Where they come from, in order of precedence:
//   1. an environment variable per key (table below); a variable that is set wins even
//      when it is empty, so a test can switch a service off;
//   2. the JSON object in the file named by QUORVANE_NETWORK, or else `network.json` in
//      the folder of the executable;
//   3. the built-in defaults, which contact nothing outside this machine: no discovery
//      domain, no DNS-over-HTTPS resolvers, no IP echo services, no update server; the
//      chain endpoint is the local development chain.
//
//   network.json key         environment variable             field
//   "admin_peer_id"          QUORVANE_ADMIN_PEER_ID           adminPeerID
//   "turn_password"          QUORVANE_TURN_PASSWORD           turnPassword
//   "chain_rpc"              QUORVANE_CHAIN_RPC               chainRPC
//   "registry_contract"      QUORVANE_REGISTRY_CONTRACT       registryContract
//   "token_contract"         QUORVANE_TOKEN_CONTRACT          tokenContract
//   "faucet_contract"        QUORVANE_FAUCET_CONTRACT         faucetContract
//   "manage_peers_contract"  QUORVANE_MANAGE_PEERS_CONTRACT   managePeersContract
//   "update_server"          QUORVANE_UPDATE_SERVER           updateServer
//   "update_public_key"      QUORVANE_UPDATE_PUBLIC_KEY       updatePublicKey
//   "discovery_domain"       QUORVANE_DISCOVERY_DOMAIN        discoveryDomain
//   "dns_resolver"           QUORVANE_DNS_RESOLVER            dnsResolver
//   "doh_resolvers"          QUORVANE_DOH_RESOLVERS           dohResolvers     (list)
//   "ip_echo_services"       QUORVANE_IP_ECHO_SERVICES        ipEchoServices   (list)
//   "ca_file"                QUORVANE_CA_FILE                 caFile
//   "nat_port_mapping"       QUORVANE_NAT_PORT_MAPPING        natPortMapping   (bool)
//   "turn_allow_loopback"    QUORVANE_TURN_ALLOW_LOOPBACK     turnAllowLoopback (bool)
//
// In the file, lists are JSON arrays of strings and switches JSON booleans. In the
// environment, a list is comma-separated (empty items dropped; an empty value is the
// empty list) and a switch is one of "1", "true", "yes", "on", "0", "false", "no", "off"
// (any case). Keys of the file that are not in the table are ignored.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane::node {

struct SystemSettings {
  /// The main administrator's peer ID (base58 text, 52 characters). Empty: no node is the
  /// main administrator.
  std::string adminPeerID;
  /// The long-term credential password of the bootnodes' TURN servers (20 characters in
  /// the network's own configuration). Never logged.
  std::string turnPassword;
  /// JSON-RPC endpoint of the EVM chain (plain HTTP URL).
  std::string chainRPC = "http://127.0.0.1:8545";
  /// Contract addresses, "0x" + 40 hexadecimal digits. Empty until configured.
  std::string registryContract;
  std::string tokenContract;
  std::string faucetContract;
  std::string managePeersContract;
  /// Base URL of the update server ("https://host[:port]"); empty: no update checks.
  std::string updateServer;
  /// Ed25519 public key that signs update manifests: standard base64 of its 32 raw bytes.
  std::string updatePublicKey;
  /// The bootnodes' TXT records live at "_dnsaddr." + this name. Empty: no DNS lookups.
  std::string discoveryDomain;
  /// DNS servers for the TXT lookups, "host:port[,host:port...]" as c-ares takes them
  /// (`ares_set_servers_ports_csv`); empty: the system's resolver configuration.
  std::string dnsResolver;
  /// DNS-over-HTTPS resolvers asked in order when DNS gives nothing. Each entry is
  /// "host[:port]" or "https://host[:port][/path]"; without a path the first is asked at
  /// "/dns-query" and every later one at "/resolve".
  std::vector<std::string> dohResolvers;
  /// Public-IP echo services asked in order. Each entry is "host[:port]" or
  /// "https://host[:port][/path]"; without a path the first two are asked at "/" and
  /// every later one at "/ip".
  std::vector<std::string> ipEchoServices;
  /// PEM file of certificate authorities that HTTPS clients of these services trust in
  /// place of the system's store (tests point it at their own self-signed certificate).
  std::string caFile;
  /// NAT port mapping of the libp2p host (on in the network; tests turn it off).
  bool natPortMapping = true;
  /// Whether a TURN server may relay to loopback addresses (off; tests turn it on).
  bool turnAllowLoopback = false;
};

/// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// The real process environment.
std::optional<std::string> processEnv(const std::string& name);

/// Reads the settings. `file`: the network.json to read, or nullopt for none (defaults
/// plus environment). When `fileRequired` is false a missing file counts as no file.
/// Errors: "failed to read network settings <path>: <cause>" for an unreadable file,
/// "invalid network settings <path>: <cause>" for bad JSON, a top level that is not an
/// object, or a key of the wrong type; "invalid value of <VAR>: <text>" for a switch
/// variable that is not a boolean word.
Result<SystemSettings> LoadSystemSettingsFrom(const std::optional<std::filesystem::path>& file,
                                              bool fileRequired, const EnvLookup& env);

/// The program's settings: the file named by QUORVANE_NETWORK when that is set and not
/// empty (the file must then exist), else
/// `network.json` beside the executable when it exists, then the environment overrides.
Result<SystemSettings> LoadSystemSettings();

}  // namespace quorvane::node
