#include "node/base/bootnode_pool.h"

#include <algorithm>
#include <mutex>

#include "node/base/bootnode_activity.h"
#include "node/base/dns_txt.h"
#include "util/context.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr std::string_view kPrefix = "dnsaddr=";
constexpr std::string_view kP2P = "/p2p/";
constexpr std::chrono::seconds kDNSDeadline{30};

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    if (p == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, p));
    s.remove_prefix(p + sep.size());
  }
}

p2p::PeerId slot(const std::vector<p2p::PeerId>& list, std::string_view key) {
  if (list.empty()) return {};
  return list[fnv1a32(key) % list.size()];
}

p2p::PeerId successor(const std::vector<p2p::PeerId>& list, const p2p::PeerId& current) {
  if (list.size() < 2) return {};
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == current) return list[(i + 1) % list.size()];
  }
  return list.front();
}

}  // namespace

BootnodeTXTParse ParseBootnodeTXTRecord(std::string_view text) {
  BootnodeTXTParse out;
  if (!text.starts_with(kPrefix)) return out;
  std::string_view address = text.substr(kPrefix.size());
  auto pieces = split(address, kP2P);
  if (pieces.size() != 2 || pieces[1].empty()) return out;
  auto parts = split(pieces[1], "/");
  auto id = p2p::PeerId::parse(parts[0]);
  if (!id) {
    out.peerIDError = id.error();
    out.peerIDText = std::string(parts[0]);
    return out;
  }
  BootnodeTXTRecord rec;
  rec.address = std::string(address);
  rec.peerID = std::move(*id);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "d") rec.domainCapable = true;
    if (parts[i] == "m") rec.managePeersCapable = true;
  }
  out.record = std::move(rec);
  return out;
}

std::string StripCapabilitySuffixes(std::string_view address) {
  auto p = address.find(kP2P);
  if (p == std::string_view::npos) return std::string(address);
  auto idStart = p + kP2P.size();
  auto slash = address.find('/', idStart);
  if (slash == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, slash));
}

BootnodePool::BootnodePool(const SystemSettings& settings, Options options)
    : discoveryDomain_(settings.discoveryDomain),
      dnsLookup_(std::move(options.dnsLookup)),
      dohLookup_(std::move(options.dohLookup)),
      isBusy_(std::move(options.isBusy)) {
  if (!dnsLookup_) {
    dnsLookup_ = [servers = settings.dnsResolver](const std::string& name) {
      return LookupTXT(name, servers, Context::background().with_timeout(kDNSDeadline));
    };
  }
  if (!dohLookup_) {
    dohLookup_ = [settings](const std::string& name) { return LookupTXTviaDOH(name, settings); };
  }
  if (!isBusy_) {
    isBusy_ = [](const std::string& id) { return GetBootnodeActivity(id).has_value(); };
  }
}

Status BootnodePool::Refresh() {
  if (discoveryDomain_.empty()) return fail("bootnode discovery domain is not set");
  const std::string name = "_dnsaddr." + discoveryDomain_;

  std::vector<std::string> records;
  auto dns = dnsLookup_(name);
  if (dns && !dns->empty()) {
    records = std::move(*dns);
  } else {
    log::line("[BOOTNODE POOL] Standard DNS failed ({}), trying DNS-over-HTTPS fallback...",
              dns ? std::string("<nil>") : log::sanitize(dns.error().message()));
    auto doh = dohLookup_(name);
    if (!doh) return fail("DNS lookup failed for {} (both standard and DOH): {}", name, doh.error());
    records = std::move(*doh);
  }

  std::vector<p2p::PeerId> members, domainCapable, managePeersCapable;
  for (const auto& text : records) {
    auto parsed = ParseBootnodeTXTRecord(text);
    if (parsed.peerIDError) {
      log::line("[BOOTNODE POOL] Failed to decode peer ID {}: {}", log::sanitize(log::short_id(parsed.peerIDText)),
                log::sanitize(parsed.peerIDError->message()));
      continue;
    }
    if (!parsed.record) continue;
    const auto& rec = *parsed.record;
    members.push_back(rec.peerID);
    if (rec.domainCapable) domainCapable.push_back(rec.peerID);
    if (rec.managePeersCapable) managePeersCapable.push_back(rec.peerID);
    log::line("[BOOTNODE POOL] Discovered bootnode {} (domain={}, manage={})", rec.peerID.short_id(),
              rec.domainCapable, rec.managePeersCapable);
  }
  std::sort(members.begin(), members.end());
  std::sort(domainCapable.begin(), domainCapable.end());
  std::sort(managePeersCapable.begin(), managePeersCapable.end());
  const std::size_t total = members.size(), domain = domainCapable.size(), manage = managePeersCapable.size();
  {
    std::unique_lock lock(mu_);
    members_ = std::move(members);
    domainCapable_ = std::move(domainCapable);
    managePeersCapable_ = std::move(managePeersCapable);
  }
  log::line("[BOOTNODE POOL] Total: {}, Domain-capable: {}, ManagePeers-capable: {}", total, domain, manage);
  return ok();
}

p2p::PeerId BootnodePool::idleFirst(const std::vector<p2p::PeerId>& list, std::size_t start) const {
  const std::size_t n = list.size();
  for (std::size_t j = 0; j < n; ++j) {
    const auto& candidate = list[(start + j) % n];
    if (!isBusy_(candidate.str())) return candidate;
  }
  return list[start % n];
}

p2p::PeerId BootnodePool::GetAssignedBootnode(std::string_view key) const {
  std::shared_lock lock(mu_);
  return slot(domainCapable_, key);
}

p2p::PeerId BootnodePool::GetAvailableBootnodeForDomain(std::string_view domain) const {
  std::shared_lock lock(mu_);
  if (domainCapable_.empty()) return {};
  return idleFirst(domainCapable_, fnv1a32(domain) % domainCapable_.size());
}

p2p::PeerId BootnodePool::GetNextDomainCapableBootnode(const p2p::PeerId& current) const {
  std::shared_lock lock(mu_);
  return successor(domainCapable_, current);
}

int BootnodePool::DomainCapableSize() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(domainCapable_.size());
}

p2p::PeerId BootnodePool::GetAvailableBootnodeForAdmin(std::string_view /*key*/) {
  std::unique_lock lock(mu_);
  if (managePeersCapable_.empty()) return {};
  const std::uint32_t r = adminRoundRobin_++;  // wraps to 0 after the largest value
  return idleFirst(managePeersCapable_, r % managePeersCapable_.size());
}

int BootnodePool::ManagePeersCapableSize() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(managePeersCapable_.size());
}

p2p::PeerId BootnodePool::GetAssignedBootnodeForGame(std::string_view tableID) const {
  std::shared_lock lock(mu_);
  return slot(members_, tableID);
}

p2p::PeerId BootnodePool::GetNextBootnodeForGame(std::string_view /*tableID*/, const p2p::PeerId& current) const {
  std::shared_lock lock(mu_);
  return successor(members_, current);
}

p2p::PeerId BootnodePool::GetAssignedBootnodeForPeer(std::string_view key) const {
  std::shared_lock lock(mu_);
  return slot(members_, key);
}

p2p::PeerId BootnodePool::GetNextBootnode(const p2p::PeerId& current) const {
  std::shared_lock lock(mu_);
  return successor(members_, current);
}

std::vector<p2p::PeerId> BootnodePool::GetAllBootnodes() const {
  std::shared_lock lock(mu_);
  return members_;
}

int BootnodePool::Size() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(members_.size());
}

bool BootnodePool::Contains(const p2p::PeerId& id) const {
  if (id.empty()) return false;
  std::shared_lock lock(mu_);
  return std::find(members_.begin(), members_.end(), id) != members_.end();
}

std::shared_ptr<BootnodePool> NewBootnodePool(const SystemSettings& settings, BootnodePool::Options options) {
  auto pool = std::make_shared<BootnodePool>(settings, std::move(options));
  if (auto s = pool->Refresh(); !s) log::line("[BOOTNODE POOL] Initial refresh failed: {}", s.error());
  return pool;
}

std::shared_ptr<BootnodePool> NewBootnodePool(const SystemSettings& settings) {
  return NewBootnodePool(settings, {});
}

}  // namespace quorvane::node
