#include "app/model/stored_state.h"

#include <climits>

#include "engine/common/outside_json.h"

namespace tovra {

namespace {

const Json* memberOf(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

QString text(const Json& v)
{
    if (!v.is_string())
        throw JsonFormatError("expected text");
    return qstr(v);
}

bool flag(const Json& v)
{
    if (!v.is_boolean())
        throw JsonFormatError("expected a boolean");
    return v.get<bool>();
}

}  // namespace

StoredState readStoredState(const QString& stored)
{
    StoredState out;
    const std::string utf8 = stored.toStdString();
    if (const auto beyond = outsideJsonProblem(utf8); !beyond.empty()) {
        out.problems << QString::fromStdString(beyond);
        return out;
    }
    const Json record = parseStoredJson(utf8);
    if (!record.is_object()) {
        out.problems << QStringLiteral("not a JSON object");
        return out;
    }
    const auto note = [&](const char* key, const QStringList& faults) {
        for (const auto& fault : faults)
            out.problems << QString::fromUtf8(key) + QStringLiteral(": ") + fault;
    };
    const auto take = [&](const char* key, auto&& assign) {
        try {
            if (const Json* v = memberOf(record, key))
                assign(*v);
        } catch (const std::exception& e) {
            out.problems << QString::fromUtf8(key) + QStringLiteral(": ") + QString::fromUtf8(e.what());
        }
    };
    take("subs", [&](const Json& v) {
        if (!v.is_array())
            throw JsonFormatError("expected a list");
        for (const auto& item : v) {
            QStringList faults;
            try {
                out.subs.push_back(std::make_shared<Subscription>(Subscription::fromJson(item, &faults)));
            } catch (const std::exception& e) {
                faults << QString::fromUtf8(e.what());
            }
            note("subs", faults);
        }
    });
    take("selected", [&](const Json& v) { out.selectedId = text(v); });
    take("selectedName", [&](const Json& v) { out.selectedName = text(v); });
    take("split", [&](const Json& v) {
        QStringList faults;
        out.split = SplitSettings::fromJson(v, &faults);
        note("split", faults);
    });
    take("autoConnect", [&](const Json& v) { out.autoConnect = flag(v); });
    take("theme", [&](const Json& v) { out.theme = text(v); });
    take("advanced", [&](const Json& v) {
        QStringList faults;
        out.advanced = AdvancedSettings::fromJson(v, &faults);
        note("advanced", faults);
    });
    take("devMenu", [&](const Json& v) { out.devMenu = flag(v); });
    take("skipUpdate", [&](const Json& v) {
        if (!v.is_number_integer() || v.get<std::int64_t>() < INT_MIN || v.get<std::int64_t>() > INT_MAX)
            throw JsonFormatError("expected an integer");
        out.skipUpdate = v.get<int>();
    });
    take("showFps", [&](const Json& v) { out.showFps = flag(v); });
    return out;
}

}  // namespace tovra
