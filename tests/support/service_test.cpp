/*
 * The fake service is started once for the class and its address exported, while each test gets
 * its own temporary HOME, dropped again in cleanup.
 */
#include "service_test.h"

#include <QFile>

namespace testsupport {

ServiceTest::ServiceTest(bool https) : _https(https) {}

ServiceTest::~ServiceTest() = default;

void ServiceTest::initTestCase()
{
    _service = std::make_unique<FakeService>(_https);
    if (_https)
        qputenv("CURL_CA_BUNDLE", QFile::encodeName(_service->ca_file()));
    qputenv("VELLUMO_API_BASE", _service->base_url().toUtf8());
}

void ServiceTest::init()
{
    _home = std::make_unique<TempHome>();
    // Null for good once a test has called stop_service.
    if (_service)
        _service->clear_requests();
}

void ServiceTest::cleanup() { _home.reset(); }

} // namespace testsupport
