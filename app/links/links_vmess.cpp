// VMess links: base64 of a flat JSON object, restated as the query a VLESS link would carry.
#include "app/links/links_internal.h"

#include <algorithm>
#include <string_view>

namespace tovra {

namespace {

// The members of a VMess object as texts (jsonText), null counting as absent. The common object (flat,
// ASCII, no escapes, whole numbers) is read in place, its texts being views of the JSON itself; any
// other JSON goes through the JSON parser.
class VmessObject
{
public:
    // Throws as parseOutsideJson does. Not copied or moved: the texts are views of its own JSON.
    explicit VmessObject(std::string json);
    VmessObject(const VmessObject&) = delete;
    VmessObject& operator=(const VmessObject&) = delete;

    bool isObject() const { return _isObject; }
    std::optional<QString> member(std::string_view name) const;

private:
    struct Member
    {
        std::string_view name;
        std::optional<std::string_view> text;  // none for null
    };
    // Far more than any VMess object has; more go the general way.
    static constexpr qsizetype kFlatMembers = 32;

    bool readFlat();

    std::string _json;
    QVarLengthArray<Member, kFlatMembers> _flat;
    Json _parsed;  // the JSON when it is not flat
    bool _isObject = true;
};

VmessObject::VmessObject(std::string json) : _json(std::move(json))
{
    if (readFlat())
        return;
    _flat.clear();
    _parsed = parseOutsideJson(_json);
    _isObject = _parsed.is_object();
}

// Accepts only JSON the general parser reads to the same texts: false sends the object there.
bool VmessObject::readFlat()
{
    const std::string_view json = _json;
    std::size_t at = 0;
    auto skipSpace = [&] {
        while (at < json.size() &&
               (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r'))
            ++at;
    };
    auto next = [&](char c) {
        skipSpace();
        if (at == json.size() || json[at] != c)
            return false;
        ++at;
        return true;
    };
    // Printable ASCII without escapes, which is its own text.
    auto string = [&]() -> std::optional<std::string_view> {
        const std::size_t start = at;
        while (at < json.size() && json[at] != '"') {
            if (json[at] < 0x20 || json[at] > 0x7e || json[at] == '\\')
                return std::nullopt;
            ++at;
        }
        if (at == json.size())
            return std::nullopt;
        return json.substr(start, at++ - start);
    };
    // Whole numbers as the parser writes them back, and the literals; none for null.
    auto scalar = [&]() -> std::optional<std::optional<std::string_view>> {
        for (std::string_view literal : {"true", "false"}) {
            if (json.substr(at, literal.size()) == literal) {
                at += literal.size();
                return literal;
            }
        }
        if (json.substr(at, 4) == "null") {
            at += 4;
            return std::optional<std::string_view>();
        }
        const std::size_t start = at;
        while (at < json.size() && json[at] >= '0' && json[at] <= '9')
            ++at;
        const std::size_t digits = at - start;
        const bool plain = digits > 0 && digits <= 18 && (json[start] != '0' || digits == 1);
        if (!plain || (at < json.size() && (json[at] == '.' || json[at] == 'e' || json[at] == 'E')))
            return std::nullopt;
        return json.substr(start, digits);
    };

    if (!next('{'))
        return false;
    skipSpace();
    if (at < json.size() && json[at] == '}') {
        ++at;
    } else {
        while (true) {
            if (!next('"'))
                return false;
            const auto name = string();
            if (!name || !next(':'))
                return false;
            skipSpace();
            std::optional<std::string_view> text;
            if (at < json.size() && json[at] == '"') {
                ++at;
                text = string();
                if (!text)
                    return false;
            } else if (auto value = scalar()) {
                text = *value;
            } else {
                return false;
            }
            // A repeated name reads as its last value, as in the parser.
            auto same =
                std::find_if(_flat.begin(), _flat.end(), [&](const Member& m) { return m.name == *name; });
            if (same != _flat.end())
                same->text = text;
            else if (_flat.size() == kFlatMembers)
                return false;
            else
                _flat.push_back({*name, text});
            if (next(','))
                continue;
            if (!next('}'))
                return false;
            break;
        }
    }
    skipSpace();
    return at == json.size();
}

std::optional<QString> VmessObject::member(std::string_view name) const
{
    if (_parsed.is_object()) {
        auto found = _parsed.find(std::string(name));
        if (found == _parsed.end() || found->is_null())
            return std::nullopt;
        return jsonText(*found);
    }
    for (const Member& m : _flat) {
        if (m.name == name)
            return m.text ? std::optional(QString::fromLatin1(m.text->data(), m.text->size())) : std::nullopt;
    }
    return std::nullopt;
}

QString nonEmptyOr(const std::optional<QString>& text, const QString& fallback)
{
    return text && !text->isEmpty() ? *text : fallback;
}

int integerOr0(const std::optional<QString>& text)
{
    if (!text)
        return 0;
    bool ok = false;
    const int value = text->toInt(&ok);
    return ok ? value : 0;
}

// The VMess members a VLESS link would carry in its query, by the same names.
struct QueryMember
{
    std::string_view member;
    const char16_t* parameter;
};

constexpr QueryMember kQueryMembers[] = {
    {"host", u"host"}, {"path", u"path"}, {"sni", u"sni"}, {"alpn", u"alpn"}, {"fp", u"fp"}};

}  // namespace

std::shared_ptr<const Server> _vmess(const QString& link)
{
    const VmessObject object(base64Utf8(QStringView(link).sliced(QLatin1String("vmess://").size())));
    if (!object.isObject())
        return nullptr;
    const QString address = object.member("add").value_or(QString());
    const int port = portNumber(object.member("port").value_or(QString()));
    if (address.isEmpty() || port == 0)
        return nullptr;

    Query query;
    const QString network = object.member("net").value_or(QStringLiteral("tcp"));
    query.add(u"type", network);
    query.add(u"security",
              object.member("tls") == QStringLiteral("tls") ? QStringLiteral("tls") : QStringLiteral("none"));
    QString headerType = object.member("type").value_or(QString());
    if (!headerType.isEmpty() && headerType != QLatin1String("none"))
        query.add(u"headerType", std::move(headerType));
    QString path;
    for (const QueryMember& name : kQueryMembers) {
        QString value = object.member(name.member).value_or(QString());
        if (name.member == "path")
            path = value;
        if (!value.isEmpty())
            query.add(name.parameter, std::move(value));
    }
    if (network == QLatin1String("grpc") && !path.isEmpty())
        query.add(u"serviceName", path);

    Json user = jsonObject("id", utf8(object.member("id").value_or(QString())), "security",
                           utf8(nonEmptyOr(object.member("scy"), QStringLiteral("auto"))), "alterId",
                           integerOr0(object.member("aid")));
    Json outbound = jsonObject("tag", "proxy", "protocol", "vmess", "settings",
                               jsonObject("vnext", listOf(jsonObject("address", utf8(address), "port", port,
                                                                     "users", listOf(std::move(user))))),
                               "streamSettings", _stream(query, address));
    return makeServer(link, object.member("ps").value_or(address), QStringLiteral("vmess"), address, port,
                      std::move(outbound));
}

}  // namespace tovra
