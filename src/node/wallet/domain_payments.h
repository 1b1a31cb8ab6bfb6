#pragma once
// Domain-sale payment orders and their file, domainpayments.json.
//
// A bootnode keeps each order it was told of once (by "txHash"), newest arrived first.
// An administrator node keeps the orders it pulled from every bootnode, sorted by
// "timestamp", newest first. The file is a JSON array indented by two spaces, created
// with mode 0644; a rewrite keeps the mode the file has.
//
// Every read-change-write of the file holds `DomainPaymentsFile::lock()` from the read
// to the end of the write, so concurrent notices, merges and mark-seen never lose each
// other's orders or flags. The lock is never held across a network call.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

class Node;

/// One order. `amount` is in whole tokens; `timestamp` in Unix milliseconds.
struct DomainPaymentRecord {
  std::string orderId;
  std::string domain;
  std::string buyerPeerId;
  std::string buyerWallet;
  std::int64_t amount = 0;
  std::string txHash;
  std::int64_t timestamp = 0;
  bool seen = false;

  /// Fields in their stored order.
  [[nodiscard]] json::Record toJson() const;
  /// Decodes one record; a field of the wrong type is an error.
  static Result<DomainPaymentRecord> fromJson(const json::Json& v);
};

/// Decodes a JSON array of records (null: none).
Result<std::vector<DomainPaymentRecord>> parseDomainPayments(const json::Json& v);

class DomainPaymentsFile {
 public:
  /// The one lock of every read-change-write of a domainpayments.json in this process.
  [[nodiscard]] static std::unique_lock<std::mutex> lock();
  /// The file's orders; a missing file is an empty list. Errors: the read or decode error.
  static Result<std::vector<DomainPaymentRecord>> read(const std::string& dataDir);
  /// Replaces the file atomically (mode 0644 for a new file, else the file's own mode).
  static Status write(const std::string& dataDir, const std::vector<DomainPaymentRecord>& list);
};

/// Whole tokens as decimal text of base units (× 10^18), exact for every 64-bit amount.
std::string wholeTokensToBaseUnits(std::int64_t amount);

/// What a merge on an administrator node did.
struct DomainPaymentMerge {
  /// The whole list after the merge.
  std::vector<DomainPaymentRecord> payments;
  /// The orders this merge added, in pull order.
  std::vector<DomainPaymentRecord> added;
};

/// Pulls every bootnode's orders (no lock held) and then, under the file lock, appends
/// the ones the file does not hold yet, sorts by "timestamp" (newest first) and saves
/// when anything was added. An unreadable file counts as empty. A failed save is logged.
DomainPaymentMerge mergeDomainPayments(Node& node);

/// The background merge of an administrator node: `mergeDomainPayments`, then per added
/// order a "domain_payment" notification and a "received" transaction.
void syncDomainPaymentNotificationsOnce(Node& node);

}  // namespace quorvane::node
