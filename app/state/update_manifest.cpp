#include "app/state/update_manifest.h"

#include <string>

#include "engine/common/outside_json.h"

namespace tovra {

namespace {

// The manifest's "version" and "notes" may be any JSON value; they are shown as text.
QString textForm(const Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return qstr(value);
    return QString::fromStdString(value.dump());
}

}  // namespace

std::optional<UpdateInfo> parseUpdate(const QString& text)
{
    const std::string utf8 = text.toStdString();
    if (const auto beyond = outsideJsonProblem(utf8); !beyond.empty())
        throw JsonFormatError("update manifest: " + beyond);
    const Json doc = parseOutsideJsonOrDiscard<Json>(utf8);
    if (!doc.is_object())
        throw JsonFormatError("update manifest: expected a JSON object");
    const auto w = doc.find("windows");
    if (w == doc.end() || !w->is_object())
        return std::nullopt;
    const auto build = w->find("build");
    const auto url = w->find("url");
    if (build == w->end() || !build->is_number_integer() || url == w->end() || !url->is_string())
        return std::nullopt;
    if (build->get<std::int64_t>() <= kAppBuild)
        return std::nullopt;
    return UpdateInfo{textForm(w->value("version", Json())), static_cast<int>(build->get<std::int64_t>()),
                      qstr(*url), textForm(w->value("notes", Json()))};
}

}  // namespace tovra
