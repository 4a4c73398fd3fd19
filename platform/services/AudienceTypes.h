#pragma once

// The values the audience tracker's callers hand it: what a screen, gesture or sale hit
// carries and what a privacy mode call passes beyond the mode.

#include "platform/core/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::services {

// What a screen or gesture hit carries; absent items are left out of the hit.
struct AudienceHitContent {
    std::optional<std::string> name;
    std::optional<std::string> chapter1;
    std::optional<std::string> chapter2;
    std::optional<std::string> chapter3;
    std::optional<int32_t> level2;
    std::vector<std::string> customObjects;
};

enum class AudienceGestureAction { Navigation, Download, Exit, Touch, Search };

enum class AudienceSaleKind {
    ProductsDisplay,
    ProductsDisplayPage,
    ProductsAdd,
    ProductsRemove,
    CartDisplay,
    CartUpdate,
    CartDelivery,
    CartPayment,
    CartAwaitingPayments,
    TransactionConfirmation,
};

// The "act" text of a sale: "productsDisplay", ..., "transactionConfirmation".
const char* audienceSaleAction(AudienceSaleKind);

// One e-commerce event. Parts left absent are not written; `products` is written (empty
// included) for the kinds that carry a list.
struct AudienceSale {
    AudienceSaleKind kind { AudienceSaleKind::ProductsDisplay };
    std::optional<core::Value::Map> cart {};
    std::optional<core::Value::Map> product {};
    std::optional<core::Value::List> products {};
    std::optional<core::Value::Map> shipping {};
    std::optional<core::Value::Map> payment {};
    std::optional<core::Value::Map> transaction {};
};

// What a privacy mode call passes beyond the mode; consent and user id go together.
struct AudiencePrivacyOptions {
    std::optional<int32_t> durationDays;
    std::optional<bool> consent;
    std::optional<std::string> userId;
};

}
