#include "app/model/brand.h"

#include <cstdlib>

namespace tovra {

namespace {

QStringList commaList(const char* text)
{
    return QString::fromUtf8(text).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

std::optional<QString> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

}  // namespace

QString Brand::supportBotLink() const
{
    return QStringLiteral("https://t.me/") + supportBot;
}

QString Brand::siteLink() const
{
    return QStringLiteral("https://") + webHost + QStringLiteral("/site");
}

Brand Brand::built()
{
    return Brand{
        .webHost = QStringLiteral(TOVRA_BRAND_WEB_HOST),
        .apiHost = QStringLiteral(TOVRA_BRAND_API_HOST),
        .subHost = QStringLiteral(TOVRA_BRAND_SUB_HOST),
        .ownDomain = QStringLiteral(TOVRA_BRAND_OWN_DOMAIN),
        .supportBot = QStringLiteral(TOVRA_BRAND_SUPPORT_BOT),
        .checkUrls = commaList(TOVRA_BRAND_CHECK_URLS),
        .dnsServers = commaList(TOVRA_BRAND_DNS_SERVERS),
    };
}

Brand Brand::withOverrides(Brand base, const std::function<std::optional<QString>(const char*)>& lookup)
{
    if (auto host = lookup("TOVRA_WEB_HOST"))
        base.webHost = *host;
    if (auto host = lookup("TOVRA_API_HOST"))
        base.apiHost = *host;
    if (auto host = lookup("TOVRA_SUB_HOST"))
        base.subHost = *host;
    return base;
}

const Brand& brand()
{
    static const Brand current = Brand::withOverrides(Brand::built(), environmentValue);
    return current;
}

}  // namespace tovra
