// Domain-list folders: one file a list; lines "[type:]value @attr &affiliation" with type domain (the
// default), full, keyword or regexp, and "include:list @attr @-attr" (the rules of another list that
// have every @attr and no @-attr). "#" starts a comment anywhere on a line.

#include "tools/geodata/domain_lists.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tools/geodata/protobuf_writer.h"

namespace tovra::geodata {
namespace {

struct Inclusion
{
    std::string list;
    std::vector<std::string> with;
    std::vector<std::string> without;
    std::string where;
};

struct ListSource
{
    std::vector<DomainRule> rules;
    std::vector<Inclusion> inclusions;
};

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::vector<std::string> words(std::string_view line)
{
    std::istringstream in{std::string(line)};
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(std::move(w));
    return out;
}

DomainRule::Type typeOf(std::string_view prefix, const std::string& where)
{
    if (prefix == "domain")
        return DomainRule::Type::domain;
    if (prefix == "full")
        return DomainRule::Type::full;
    if (prefix == "keyword")
        return DomainRule::Type::keyword;
    if (prefix == "regexp")
        return DomainRule::Type::regexp;
    throw std::runtime_error(where + ": unknown rule type \"" + std::string(prefix) + "\"");
}

void readFile(const std::filesystem::path& file, std::map<std::string, ListSource>& sources)
{
    const std::string name = lower(file.filename().string());
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    ListSource& own = sources[name];
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string where = name + ":" + std::to_string(number);
        auto tokens = words(std::string_view(line).substr(0, line.find('#')));
        if (tokens.empty())
            continue;
        std::string head = tokens.front();
        std::string_view prefix = "domain";
        std::string value = head;
        if (auto colon = head.find(':'); colon != std::string::npos) {
            prefix = std::string_view(head).substr(0, colon);
            value = head.substr(colon + 1);
        }
        if (value.empty())
            throw std::runtime_error(where + ": empty value");
        if (prefix == "include") {
            Inclusion inclusion{lower(value), {}, {}, where};
            for (auto t = tokens.begin() + 1; t != tokens.end(); ++t) {
                if (t->size() > 2 && t->starts_with("@-"))
                    inclusion.without.push_back(t->substr(2));
                else if (t->size() > 1 && t->front() == '@')
                    inclusion.with.push_back(t->substr(1));
                else
                    throw std::runtime_error(where + ": unexpected \"" + *t + "\"");
            }
            own.inclusions.push_back(std::move(inclusion));
            continue;
        }
        DomainRule rule{typeOf(prefix, where), value, {}};
        if (rule.type != DomainRule::Type::regexp)
            rule.value = lower(rule.value);
        std::vector<std::string> affiliations;
        for (auto t = tokens.begin() + 1; t != tokens.end(); ++t) {
            if (t->size() > 1 && t->front() == '@')
                rule.attributes.push_back(t->substr(1));
            else if (t->size() > 1 && t->front() == '&')
                affiliations.push_back(lower(t->substr(1)));
            else
                throw std::runtime_error(where + ": unexpected \"" + *t + "\"");
        }
        std::sort(rule.attributes.begin(), rule.attributes.end());
        for (const auto& target : affiliations)
            sources[target].rules.push_back(rule);
        own.rules.push_back(std::move(rule));
    }
}

bool hasAll(const DomainRule& rule, const Inclusion& inclusion)
{
    auto has = [&](const std::string& a) {
        return std::binary_search(rule.attributes.begin(), rule.attributes.end(), a);
    };
    return std::all_of(inclusion.with.begin(), inclusion.with.end(), has) &&
           std::none_of(inclusion.without.begin(), inclusion.without.end(), has);
}

class Resolver
{
public:
    explicit Resolver(std::map<std::string, ListSource> sources) : _sources(std::move(sources)) {}

    const std::vector<DomainRule>& resolve(const std::string& name, const std::string& where)
    {
        if (auto done = _done.find(name); done != _done.end())
            return done->second;
        auto source = _sources.find(name);
        if (source == _sources.end())
            throw std::runtime_error(where + ": no list \"" + name + "\"");
        if (!_active.insert(name).second)
            throw std::runtime_error(where + ": \"" + name + "\" includes itself");
        std::vector<DomainRule> rules = source->second.rules;
        for (const auto& inclusion : source->second.inclusions)
            for (const auto& rule : resolve(inclusion.list, inclusion.where))
                if (hasAll(rule, inclusion))
                    rules.push_back(rule);
        _active.erase(name);
        return _done[name] = tidy(std::move(rules));
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& [name, source] : _sources)
            out.push_back(name);
        return out;
    }

private:
    // Sorted, without duplicates and without plain rules a plain parent domain already covers.
    static std::vector<DomainRule> tidy(std::vector<DomainRule> rules)
    {
        std::sort(rules.begin(), rules.end());
        rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
        std::set<std::string, std::less<>> parents;
        for (const auto& r : rules)
            if (r.type == DomainRule::Type::domain && r.attributes.empty())
                parents.insert(r.value);
        auto covered = [&](const DomainRule& r) {
            if (!r.attributes.empty() ||
                (r.type != DomainRule::Type::domain && r.type != DomainRule::Type::full))
                return false;
            std::string_view v = r.value;
            if (r.type == DomainRule::Type::full && parents.count(v))
                return true;
            for (auto dot = v.find('.'); dot != std::string_view::npos; dot = v.find('.')) {
                v.remove_prefix(dot + 1);
                if (parents.count(v))
                    return true;
            }
            return false;
        };
        std::vector<DomainRule> kept;
        kept.reserve(rules.size());
        for (auto& r : rules)
            if (!covered(r))
                kept.push_back(std::move(r));
        return kept;
    }

    std::map<std::string, ListSource> _sources;
    std::map<std::string, std::vector<DomainRule>> _done;
    std::set<std::string> _active;
};

}  // namespace

std::map<std::string, std::vector<DomainRule>> readDomainLists(const std::filesystem::path& dir)
{
    std::map<std::string, ListSource> sources;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
        readFile(file, sources);
    Resolver resolver(std::move(sources));
    std::map<std::string, std::vector<DomainRule>> lists;
    for (const auto& name : resolver.names())
        lists[name] = resolver.resolve(name, name);
    return lists;
}

std::string encodeGeoSite(const std::map<std::string, std::vector<DomainRule>>& lists)
{
    ProtobufWriter list;
    for (const auto& [name, rules] : lists) {
        ProtobufWriter site;
        std::string code = name;
        std::transform(code.begin(), code.end(), code.begin(),
                       [](unsigned char c) { return char(std::toupper(c)); });
        site.bytesField(1, code);
        for (const auto& rule : rules) {
            ProtobufWriter domain;
            domain.varintField(1, unsigned(rule.type));
            domain.bytesField(2, rule.value);
            for (const auto& a : rule.attributes) {
                ProtobufWriter attribute;
                attribute.bytesField(1, a);
                attribute.varintField(2, 1);
                domain.bytesField(3, attribute.bytes());
            }
            site.bytesField(2, domain.bytes());
        }
        list.bytesField(1, site.bytes());
    }
    return list.bytes();
}

}  // namespace tovra::geodata
