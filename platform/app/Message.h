#pragma once
// BMessage: a `what` code and named, typed fields.
//
// A message is a plain value: copying it copies every field. It is not
// thread-safe; a posted message is copied into the target's queue, so the
// sender and the receiver never share one.

#include <app/SupportDefs.h>

#include <string>
#include <string_view>
#include <vector>

class BMessage {
public:
    uint32 what = 0;

    BMessage() = default;
    explicit BMessage(uint32 code) : what(code) {}
    BMessage(const BMessage&) = default;
    BMessage& operator=(const BMessage&) = default;
    BMessage(BMessage&&) noexcept = default;
    BMessage& operator=(BMessage&&) noexcept = default;
    ~BMessage() = default;

    // Add* append a value to the field `name`, creating it. They return
    // B_BAD_TYPE when a field of that name exists with another type, and
    // B_BAD_VALUE for a null or over-long name or a string holding NUL.
    status_t AddString(const char* name, const char* string);
    status_t AddString(const char* name, std::string_view string);
    status_t AddFloat(const char* name, float value);
    status_t AddInt32(const char* name, int32 value);
    status_t AddInt64(const char* name, int64 value);
    status_t AddBool(const char* name, bool value);
    status_t AddData(const char* name, type_code type, const void* data, size_t size);

    // Find* read value `index` (default 0) of field `name`. They return
    // B_NAME_NOT_FOUND when the field is missing, B_BAD_TYPE when it has
    // another type and B_BAD_INDEX when it has fewer values; the output is
    // left untouched then. A found string or data pointer stays valid as long
    // as the message lives and that field is not changed.
    status_t FindString(const char* name, const char** string) const;
    status_t FindString(const char* name, int32 index, const char** string) const;
    status_t FindString(const char* name, std::string* string) const;
    status_t FindFloat(const char* name, float* value) const;
    status_t FindFloat(const char* name, int32 index, float* value) const;
    status_t FindInt32(const char* name, int32* value) const;
    status_t FindInt32(const char* name, int32 index, int32* value) const;
    status_t FindInt64(const char* name, int64* value) const;
    status_t FindBool(const char* name, bool* value) const;
    status_t FindData(const char* name, type_code type, const void** data, ssize_t* size) const;
    status_t FindData(const char* name, type_code type, int32 index, const void** data, ssize_t* size) const;

    // Convenience readers with a default for a missing or mistyped field.
    std::string GetString(const char* name, std::string_view fallback = {}) const;
    int32 GetInt32(const char* name, int32 fallback) const;
    int64 GetInt64(const char* name, int64 fallback) const;
    bool GetBool(const char* name, bool fallback) const;
    float GetFloat(const char* name, float fallback) const;

    bool HasField(const char* name) const;
    // Number of values of field `name`, 0 when it is missing.
    int32 CountValues(const char* name) const;
    int32 CountNames() const { return static_cast<int32>(fFields.size()); }
    status_t RemoveName(const char* name);
    void MakeEmpty() { fFields.clear(); }
    // As MakeEmpty, overwriting every value first: for a message that
    // carried a secret.
    void Wipe();
    bool IsEmpty() const { return fFields.empty(); }

    // Flattening, for sending a message to another process. The format is our
    // own, little-endian, with a magic and a version; see Message.cpp.
    std::vector<uint8> Flatten() const;
    // Replaces this message with the one in `data`. Returns B_BAD_DATA for
    // truncated, oversized or malformed input (the message is then empty).
    [[nodiscard("malformed input must not be used")]] status_t Unflatten(const void* data, size_t size);

    // Limits that Unflatten enforces against a hostile peer.
    static constexpr size_t kMaxFlattenedBytes = 16u << 20;  // no message we send is near this
    static constexpr size_t kMaxNameBytes = 255;
    static constexpr uint32 kMaxFields = 1024;
    static constexpr uint32 kMaxValuesPerField = 65536;

    friend bool operator==(const BMessage&, const BMessage&) = default;

private:
    struct Field {
        std::string name;
        type_code type = 0;
        std::vector<std::string> values;  // raw bytes; strings keep their NUL
        friend bool operator==(const Field&, const Field&) = default;
    };
    Field* FindField(std::string_view name);
    const Field* FindField(std::string_view name) const;
    status_t AddValue(const char* name, type_code type, const void* data, size_t size);
    status_t FindValue(const char* name, type_code type, int32 index, const std::string** value) const;

    std::vector<Field> fFields;
};
