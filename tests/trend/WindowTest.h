#pragma once
// What every test of the trend's window stands on: the port aliases in a directory of its own,
// the component services and the driver registered, and the window gone before them.

#include "TempDir.h"
#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "trend/Window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1); // the port aliases live here
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        registration = driver::registerVexlonDriver();
    }
    void TearDown() override {
        window.reset();
        registration.reset();
        CoUninitialize();
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    testing_support::TempDir directory;
    std::unique_ptr<com::ClassRegistration> registration;
    std::unique_ptr<trend::Window> window;
};
