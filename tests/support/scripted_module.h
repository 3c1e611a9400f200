// A fixture for object-layer tests that pin the wire form: a Module at address
// 4, with sharing off, connected over TCP on 127.0.0.1 to a scripted peer that
// answers the synchronisation and otherwise only what the test queues.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "device/Entity.h"
#include "device/Link.h"
#include "device/Module.h"
#include "support/device_module.h"
#include "support/link_peer.h"

namespace devicetest {

class ScriptedModule : public ::testing::Test {
  protected:
    static constexpr uint8_t kModule = 4;

    void SetUp() override {
        peer_ = std::make_unique<linkpeer::LinkPeer>(
            linkpeer::LinkPeer::Options{.address = kModule, .answerSync = true, .echo = false});
        cvErr rc = cvErrUnknown;
        module_ = connectTcp(peer_->port(), kModule, &rc);
        ASSERT_EQ(rc, cvErrNone);
        ASSERT_EQ(module_->getModuleAddress(), kModule);
        link_ = module_->getLink();
        system_.init(module_.get(), 0);
    }

    std::unique_ptr<linkpeer::LinkPeer> peer_;
    std::unique_ptr<Tessaro::Corvel::Module> module_;
    Tessaro::Corvel::Link* link_ = nullptr;
    Tessaro::Corvel::SystemClass system_;
};

}  // namespace devicetest
