#include "ui/orders_tab.h"

#include <QUrl>
#include <QUrlQuery>

#include "core/api.h"
#include "core/client_config.h"
#include "core/http.h"

namespace ui {

OrdersTab::OrdersTab(QWidget *parent) : QWidget(parent) {}

void OrdersTab::refresh()
{
    const std::optional<core::Json> record = core::load_client_data();
    if (!record)
        return;
    const QString client_id = core::jstr(record->value("client_id", core::Json()));
    if (client_id.isEmpty())
        return;
    // The history table is not built yet; the request keeps the service in step with the tab.
    QUrl url(core::api_url(QStringLiteral("/api/my-orders")));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), client_id);
    url.setQuery(query);
    core::http::Request req;
    req.url = url.toString(QUrl::FullyEncoded);
    req.timeout_ms = 10000;
    req.headers = {{"User-Agent", "Vellumo/1.0.9"}};
    core::http::get(req);
}

} // namespace ui
