/*
 * Hands a forwarded command's result to whichever of the four callback kinds the variant holds,
 * through std::visit. Each kind pulls its own shape out of the result variant. When the shape
 * differs, including ForwardFailure, it substitutes its default instead: empty text, a null
 * status, false, or a default-built InstallProgress.
 */
#include "vmproxy/forward_callback.h"

namespace Kestro {

void DeliverForwardResult(const ForwardCallback& callback, int code, ForwardResult result) {
    std::visit(
        [&](const auto& fn) {
            using Fn = std::decay_t<decltype(fn)>;
            if (!fn) return;
            if constexpr (std::is_same_v<Fn, ForwardTextCallback>) {
                const auto* text = std::get_if<std::string>(&result);
                // The view points into `result`, which lives until this call returns.
                fn(code, text ? std::string_view(*text) : std::string_view());
            } else if constexpr (std::is_same_v<Fn, ForwardStatusCallback>) {
                auto* status = std::get_if<std::unique_ptr<kestrostatus::ResponseStatus>>(&result);
                // Moves the owned status out of `result`, so the callback takes ownership of it.
                fn(code, status ? std::move(*status) : nullptr);
            } else if constexpr (std::is_same_v<Fn, ForwardBoolCallback>) {
                const auto* value = std::get_if<bool>(&result);
                fn(code, value ? *value : false);
            } else {
                const auto* progress = std::get_if<InstallProgress>(&result);
                const InstallProgress defaults;
                const InstallProgress& p = progress ? *progress : defaults;
                fn(code, p.status, p.componentName, p.componentVersion, p.componentNumber, p.totalComponents,
                   p.operationNumber, p.totalOperations);
            }
        },
        callback);
}

}  // namespace Kestro
