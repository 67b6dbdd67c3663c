// A page's posted call, as a hostile page may shape it: parsed, checked and
// answered through a binding whose frame and context record nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "helper/binding/cef_v8_binding.h"

namespace {

class NullFrame : public KestroPlatform::CefFrame {
  public:
    bool SendProcessMessage(KestroPlatform::CefProcessId,
                            const KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>&) override {
        return true;
    }
};

class NullContext : public KestroHelper::CefV8Context {
  public:
    bool IsValid() const override { return true; }
    bool ExecuteFunction(const std::string&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    KestroHelper::CefV8Binding binding(std::make_shared<NullFrame>(), std::make_shared<NullContext>());
    binding.Execute(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
