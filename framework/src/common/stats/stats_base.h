#pragma once

#include <memory>

// Base of every statistics record handed to a stats sink. Records are owned
// through owning pointers to their StatsBase part.
class StatsBase {
  public:
    virtual ~StatsBase() = default;

    // A new record of the same most-derived type carrying a copy of every
    // field, owned by the caller. A fan-out sink gives each of its targets
    // its own copy this way.
    virtual std::unique_ptr<StatsBase> clone() const = 0;

  protected:
    StatsBase() = default;
    StatsBase(const StatsBase&) = default;
    StatsBase& operator=(const StatsBase&) = default;
};
