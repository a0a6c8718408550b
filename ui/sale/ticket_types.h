// The open tickets: sales in progress, up to six at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::ui {

struct TicketCustomer {
  std::int64_t id = 0;  // negative for a customer made at the till
  std::string label;    // the customer's label when picked

  friend bool operator==(const TicketCustomer&, const TicketCustomer&) = default;
};

struct TicketLine {
  std::int64_t productId = 0;  // negative for a custom line; unique within its ticket
  std::string name;
  std::optional<std::string> sku;  // none for a custom line
  double unitPrice = 0;            // charged per unit
  double listPrice = 0;            // per unit when the line was made
  double qty = 1;
  std::optional<double> stock;     // the product's stock when the line was made
  std::optional<double> taxRate;   // none: the fallback rate applies

  friend bool operator==(const TicketLine&, const TicketLine&) = default;
};

struct Ticket {
  std::string id;  // random UUID
  std::vector<TicketLine> lines;
  std::optional<TicketCustomer> customer;
  double redeemedPoints = 0;  // whole points, 0 whenever there is no customer

  friend bool operator==(const Ticket&, const Ticket&) = default;
};

struct OpenTickets {
  std::vector<Ticket> carts;  // 1 to 6, in tab order
  std::string activeId;

  friend bool operator==(const OpenTickets&, const OpenTickets&) = default;
};

}  // namespace tolvan::ui
