// What the checkout hands to order recording, and what recording gives back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::ui {

struct PaymentPart {
  std::string method;              // "cash", "card" or "other"
  double amount = 0;               // blank while the checkout works when not finite
  std::optional<double> tendered;  // cash part only, once settled
  std::optional<double> changeDue; // cash part only, once settled

  friend bool operator==(const PaymentPart&, const PaymentPart&) = default;
};

struct OrderLine {
  std::int64_t productId = 0;
  std::string name;
  std::optional<std::string> sku;
  double qty = 0;
  double unitPrice = 0;
  double listPrice = 0;
  double lineTotal = 0;            // unitPrice × qty
  std::optional<double> taxRate;   // with the fallback rate already applied

  friend bool operator==(const OrderLine&, const OrderLine&) = default;
};

struct SaleInput {
  std::optional<std::int64_t> customerId;
  double subtotal = 0;
  double taxTotal = 0;
  double total = 0;
  double pointsSpent = 0;      // whole points
  double pointsDiscount = 0;
  std::vector<PaymentPart> payments;
  std::vector<OrderLine> lines;

  friend bool operator==(const SaleInput&, const SaleInput&) = default;
};

struct SaleRecord : SaleInput {
  std::string id;
  double ticketNumber = 0;
  std::string createdAt;
  std::string paymentMethod;
  std::optional<double> amountTendered;
  std::optional<double> changeDue;
};

}  // namespace tolvan::ui
