// Order recording: a confirmed checkout becomes stored data.
//
// `createOrder` gives the sale its ticket number, writes the order with its
// payment parts and lines, lowers the stock of what was sold, appends the sale
// to the fiscal chain and runs the loyalty step, all in one transaction: either
// the whole sale is recorded, or nothing of it is (and the counter is unchanged).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/core/clock.h"
#include "ui/core/host.h"
#include "ui/sale/sale_types.h"

namespace tolvan::ui {

// The sum of one field ("tendered" or "changeDue") over the parts that carry it,
// rounded to cents; none when no part carries it.
std::optional<double> sumPaymentField(const std::vector<PaymentPart>& parts, std::string_view field);

// The payload of the sale's fiscal record (no customer, no product ids).
Json fiscalOrderPayload(const SaleRecord& record);

Task<SaleRecord> createOrder(Host& host, SaleInput sale, TimePoint now = std::chrono::system_clock::now());

}  // namespace tolvan::ui
