#pragma once
// The component services started and the driver registered on the test's thread, as a program
// does before it runs a job.

#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "text/FloatingPoint.h"

#include <gtest/gtest.h>

#include <memory>

class RegisteredDriver : public testing::Test {
protected:
    void SetUp() override {
        text::initFloatingPointEnvironment();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        registration_ = driver::registerVexlonDriver();
    }
    void TearDown() override {
        registration_.reset();
        CoUninitialize();
    }

private:
    std::unique_ptr<com::ClassRegistration> registration_;
};
