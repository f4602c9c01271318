#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pump::test {

// A JSON value read strictly (RFC 8259: one value, nothing after it but
// white space), for tests that check what the program writes as JSON.
class Json
{
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    // The value of `text`; on an error, a null value and `error` says where
    // and why (it is cleared on success).
    static Json parse(std::string_view text, std::string* error);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Type::Null; }
    bool isObject() const { return m_type == Type::Object; }

    // The value as this type, or `fallback` if it is of another type (a
    // number that is no whole int, for toInt).
    bool toBool(bool fallback = false) const { return m_type == Type::Bool ? m_bool : fallback; }
    double toDouble(double fallback = 0) const { return m_type == Type::Number ? m_number : fallback; }
    int toInt(int fallback = 0) const;
    std::string toString(const std::string& fallback = {}) const
    {
        return m_type == Type::String ? m_string : fallback;
    }

    // Members of an object; a missing one (or any member of what is no
    // object) is null.
    bool contains(const std::string& key) const { return m_object.count(key) != 0; }
    // The names of an object's members, in sorted order.
    std::vector<std::string> keys() const
    {
        std::vector<std::string> names;
        for (const auto& member : m_object)
            names.push_back(member.first);
        return names;
    }
    const Json& operator[](const std::string& key) const;
    // Elements of an array.
    std::size_t size() const { return m_array.size(); }
    const Json& at(std::size_t i) const { return m_array.at(i); }

private:
    friend class JsonReader;

    Type m_type = Type::Null;
    bool m_bool = false;
    double m_number = 0;
    std::string m_string;
    std::vector<Json> m_array;
    std::map<std::string, Json> m_object;
};

} // namespace pump::test
