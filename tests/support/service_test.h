#pragma once
// Base of the test classes that talk to the fake service. One service runs for the whole class
// and VELLUMO_API_BASE points at it (for HTTPS also CURL_CA_BUNDLE at its CA); every test runs
// in a fresh temporary HOME with an empty request log.
// A class that declares its own initTestCase, init or cleanup calls the base's: initTestCase and
// init first, cleanup last.
#include <QObject>
#include <memory>

#include "fake_service.h"
#include "fixtures.h"

namespace testsupport {

class ServiceTest : public QObject {
    Q_OBJECT
protected:
    explicit ServiceTest(bool https = false);
    ~ServiceTest() override;

    FakeService &service() const { return *_service; }
    TempHome &home() const { return *_home; } // inside a test only
    // Ends the service, for the tests of an unreachable one; it stays down for the class.
    void stop_service() { _service.reset(); }

protected Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

private:
    const bool _https;
    std::unique_ptr<FakeService> _service;
    std::unique_ptr<TempHome> _home;
};

} // namespace testsupport
