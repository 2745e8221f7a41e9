#include "tools/tovractl/config_inputs.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tovra::ctl {
namespace {

Json readJsonFile(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.toStdString());
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return Json::parse(text.str());
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(path.toStdString() + ": not JSON: " + e.what());
    }
}

template <typename Record>
Record readRecord(const QString& path)
{
    const Json json = readJsonFile(path);
    if (!json.is_object())
        throw std::runtime_error(path.toStdString() + ": expected a JSON object");
    try {
        return Record::fromJson(json);
    } catch (const std::exception& e) {
        throw std::runtime_error(path.toStdString() + ": " + e.what());
    }
}

}  // namespace

ConfigInputs readConfigInputs(const std::vector<std::string>& words, std::initializer_list<QString> options)
{
    QStringList args;
    for (const std::string& word : words)
        args.append(QString::fromStdString(word));

    ConfigInputs inputs;
    std::optional<QString> link;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (!arg.startsWith(QLatin1String("--"))) {
            if (link)
                throw UsageError("more than one link");
            link = arg;
            continue;
        }
        if (std::find(options.begin(), options.end(), arg) == options.end())
            throw UsageError("unknown option " + arg.toStdString());
        if (i + 1 == args.size())
            throw UsageError(arg.toStdString() + " needs a value");
        const QString value = args[++i];
        if (arg == QLatin1String("--split"))
            inputs.split = readRecord<SplitSettings>(value);
        else if (arg == QLatin1String("--routing"))
            inputs.routing = readRecord<RoutingProfile>(value);
        else if (arg == QLatin1String("--advanced"))
            inputs.advanced = readRecord<AdvancedSettings>(value);
        else if (arg == QLatin1String("--ip"))
            inputs.ip = value;
    }
    if (!link)
        throw UsageError("a server link is needed");
    inputs.server = Server::parse(*link);
    if (!inputs.server)
        throw std::runtime_error("the link gives no server");
    return inputs;
}

void printDocument(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace tovra::ctl
