// The customer picker: an overlay that finds the ticket's customer by a search
// over the local customers, or creates one at the till.
//
// It is mounted only while shown, so each showing starts with an empty search,
// which lists the first customers. It never closes itself: a chosen or created
// customer goes to `onSelect`, and the owner sets it on the ticket and drops the
// picker. A creation that answers after the picker has gone still reaches
// `onSelect` (the owner decides whether it still applies).
#pragma once

#include <functional>
#include <memory>

#include "ui/core/host.h"
#include "ui/core/i18n.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/customers/customers.h"

namespace tolvan::ui::screens {

class CustomerPicker {
 public:
  using OnSelect = std::function<void(const CustomerRow&)>;

  // Starts the first search (the empty text).
  CustomerPicker(UiLoop& loop, Host& host, view::PageSession& page, OnSelect onSelect, std::function<void()> onClose);
  ~CustomerPicker();
  CustomerPicker(const CustomerPicker&) = delete;
  CustomerPicker& operator=(const CustomerPicker&) = delete;

  void render(view::View& v, const T& t);

  struct State;  // shared with the flows the picker starts

 private:
  std::shared_ptr<State> state_;
};

// Whether the form may create a customer: a first name, an e-mail or a phone is
// filled in (blanks count as filled; a last name alone is not enough).
bool canCreateCustomer(const CustomerForm& form);

}  // namespace tolvan::ui::screens
