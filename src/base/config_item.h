// Configuration items: one key's current and default value, how the value is
// parsed from a configuration file line and printed back into the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

// One key's value as the store and the file see it, whatever its type.
class ConfigItem
{
public:
    explicit ConfigItem(bool modifiable) : modifiable_(modifiable) {}
    virtual ~ConfigItem() = default;
    ConfigItem(const ConfigItem&) = delete;
    ConfigItem& operator=(const ConfigItem&) = delete;

    // Applies a file value. Returns 0 when it does not parse (nothing
    // changes), 1 when it equals the current value, 2 when it changed the
    // value; then `value` holds the previous value's text.
    virtual int updateWithString(std::string& value) = 0;
    virtual bool setFromString(const std::string& text) = 0;
    virtual std::string toString(bool defaultValue) const = 0;
    virtual bool isDefault() const = 0;
    // The text written to the configuration file.
    virtual std::string asSaveString(bool defaultValue) const { return toString(defaultValue); }

    // Whether the configuration file may set the key (and lists it).
    bool modifiable() const { return modifiable_; }
    // Comment lines written after the key's line, or null.
    const char* comment() const { return comment_; }
    void setComment(const char* comment) { comment_ = comment; }

protected:
    // A value in force of a key that the file may set is readable only once
    // the file has been located; otherwise the process ends.
    void enforceReadable() const;

private:
    bool modifiable_;
    const char* comment_ = nullptr;
};

// The current and the default value of type T; P is how `setValue` takes it.
// Numbers are read from the whole text: "42x", "42 " and "" are invalid.
template <class T, class P>
class ConfigValue : public ConfigItem
{
public:
    ConfigValue(const T& defaultValue, bool modifiable)
        : ConfigItem(modifiable), value_(defaultValue), default_(defaultValue)
    {
    }

    int updateWithString(std::string& value) override
    {
        T parsed;
        if (!fromString(value, parsed))
            return 0;
        if (parsed == value_)
            return 1;
        value = toString(false);
        setValue(parsed);
        return 2;
    }

    bool setFromString(const std::string& text) override
    {
        T parsed;
        if (!fromString(text, parsed))
            return false;
        setValue(parsed);
        return true;
    }

    bool isDefault() const override { return value_ == default_; }

    virtual void setValue(P value) { value_ = value; }
    virtual bool fromString(const std::string& text, T& value) const = 0;

    T getValue(bool defaultValue) const
    {
        if (defaultValue)
            return default_;
        enforceReadable();
        return value_;
    }

protected:
    const T& stored(bool defaultValue) const { return defaultValue ? default_ : value_; }

private:
    T value_;
    const T default_;
};

class ConfigString : public ConfigValue<std::string, const std::string&>
{
public:
    ConfigString(const char* defaultValue, bool modifiable) : ConfigValue(defaultValue, modifiable) {}
    std::string toString(bool defaultValue) const override { return stored(defaultValue); }
    bool fromString(const std::string& text, std::string& value) const override;
};

// Stores a URL path; reads as portalUrlScheme + host + "/" + path, where the
// host is urlDownloadHost or urlPortalHost.
class ConfigUrlStr : public ConfigValue<std::string, std::string>
{
public:
    ConfigUrlStr(const char* defaultPath, bool useDownloadHost, bool modifiable)
        : ConfigValue(defaultPath, modifiable), useDownloadHost_(useDownloadHost)
    {
    }
    // The composed URL.
    std::string getValue(bool defaultValue) const;
    std::string toString(bool defaultValue) const override { return getValue(defaultValue); }
    std::string asSaveString(bool defaultValue) const override { return stored(defaultValue); }
    bool fromString(const std::string& text, std::string& value) const override;

private:
    bool useDownloadHost_;
};

class ConfigInt : public ConfigValue<int32_t, int32_t>
{
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool defaultValue) const override;
    bool fromString(const std::string& text, int32_t& value) const override;
};

class ConfigSize : public ConfigValue<uint64_t, uint64_t>
{
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool defaultValue) const override;
    bool fromString(const std::string& text, uint64_t& value) const override;
};

class ConfigBool : public ConfigValue<bool, bool>
{
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool defaultValue) const override;
    bool fromString(const std::string& text, bool& value) const override;
};

class ConfigWord : public ConfigValue<uint16_t, uint16_t>
{
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool defaultValue) const override;
    bool fromString(const std::string& text, uint16_t& value) const override;
};

class ConfigByte : public ConfigValue<uint8_t, uint8_t>
{
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool defaultValue) const override;
    bool fromString(const std::string& text, uint8_t& value) const override;
};

// A list of numbers, written "5566,5567". Blanks and punctuation separate
// the numbers; a token that is not a number makes the whole text invalid.
class ConfigListInt : public ConfigValue<std::vector<int32_t>, const std::vector<int32_t>&>
{
public:
    ConfigListInt(const char* defaultText, bool modifiable);
    std::string toString(bool defaultValue) const override;
    bool fromString(const std::string& text, std::vector<int32_t>& value) const override;
};

} // namespace zarvo
