// One script context of the overlay page, as the helper sees it: valid while
// the page's document lives, and the one way into the page, the delivery
// function that the page's script installed. Renderer main thread only.
#pragma once

#include <string>

namespace KestroHelper {

class CefV8Context {
  public:
    virtual ~CefV8Context() = default;
    // False once the page's document is gone.
    virtual bool IsValid() const = 0;
    // Calls the delivery function with a JSON array of arguments, as data
    // (never as script text). False when the call could not be made.
    virtual bool ExecuteFunction(const std::string& argumentsJson) = 0;
};

}  // namespace KestroHelper
