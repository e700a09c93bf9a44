#pragma once
// Reference counting for components implemented in this program.

#include "com/Interfaces.h"

#include <atomic>

namespace com {

// Base of an implementation: the object deletes itself when its last reference goes.
// It starts with one reference, owned by whoever created it.
template <class Interface> class Object : public Interface {
public:
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    Object() = default;
    virtual ~Object() = default;

private:
    std::atomic<ULONG> references_{1};
};

} // namespace com
