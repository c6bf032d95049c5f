/*
 * Stores a message as a list of uniquely named fields, each with one type and its values as raw
 * bytes, and converts it to and from a byte stream. The Add methods meet in AddValue, which checks
 * name and type; the Find methods meet in FindValue, and the Get methods wrap them with a
 * fallback. Flatten writes the fields in order, and Unflatten rebuilds them, accepting only input
 * that keeps the limits and passes ValidValue.
 */
#include <app/Message.h>

#include <cstring>
#include <limits>
#include <string.h>

// Flattened form, all integers little-endian:
//   u32 magic 'CVM1', u32 what, u32 field count,
//   per field: u32 type, u16 name length, name bytes,
//              u32 value count, per value: u32 length, bytes.
// Strings are stored with their terminating NUL; Unflatten insists on it.

namespace {

constexpr uint32 kMagic = 0x434D5631;  // 'CVM1'

// Writes the lowest byte first, whatever the host's byte order: 0x00000102 becomes 02 01 00 00.
void PutU32(std::vector<uint8>& out, uint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8>(v >> (8 * i)));
}

void PutU16(std::vector<uint8>& out, uint16 v)
{
    out.push_back(static_cast<uint8>(v));
    out.push_back(static_cast<uint8>(v >> 8));
}

// Reads the stream from front to back. fPos never exceeds fSize, so fSize - fPos cannot wrap: with
// 10 bytes and fPos at 8, two are left and U32 fails. A failed read leaves the position where it
// was.
class Reader {
public:
    Reader(const uint8* data, size_t size) : fData(data), fSize(size) {}
    bool U32(uint32* v)
    {
        if (fSize - fPos < 4)
            return false;
        *v = 0;
        for (int i = 0; i < 4; ++i)
            *v |= static_cast<uint32>(fData[fPos + i]) << (8 * i);
        fPos += 4;
        return true;
    }
    bool U16(uint16* v)
    {
        if (fSize - fPos < 2)
            return false;
        *v = static_cast<uint16>(fData[fPos] | (fData[fPos + 1] << 8));
        fPos += 2;
        return true;
    }
    bool Bytes(size_t n, std::string* out)
    {
        // The length comes from the stream, so it is compared with what is left before anything is
        // allocated.
        if (fSize - fPos < n)
            return false;
        out->assign(reinterpret_cast<const char*>(fData + fPos), n);
        fPos += n;
        return true;
    }
    bool AtEnd() const { return fPos == fSize; }

private:
    const uint8* fData;
    size_t fSize;
    size_t fPos = 0;
};

// Fixed sizes of the scalar types; 0 for variable-length ones.
size_t ScalarSize(type_code type)
{
    switch (type) {
    case B_FLOAT_TYPE:
    case B_INT32_TYPE: return 4;
    case B_INT64_TYPE: return 8;
    case B_BOOL_TYPE: return 1;
    default: return 0;
    }
}

// Says whether raw bytes fit their type. A scalar needs its exact size, a bool also the value 0 or
// 1, and a string its only NUL at the end: ab with its NUL has size 3 and the NUL at 2, which
// passes. An empty string value fails, as it lacks the NUL. Other types pass with any bytes.
bool ValidValue(type_code type, const std::string& v)
{
    if (size_t fixed = ScalarSize(type))
        return v.size() == fixed && (type != B_BOOL_TYPE || static_cast<uint8>(v[0]) <= 1);
    if (type == B_STRING_TYPE)
        return !v.empty() && v.find('\0') == v.size() - 1;
    return true;
}

bool ValidName(const char* name)
{
    return name != nullptr && std::strlen(name) <= BMessage::kMaxNameBytes;
}

}  // namespace

BMessage::Field* BMessage::FindField(std::string_view name)
{
    for (auto& f : fFields)
        if (f.name == name)
            return &f;
    return nullptr;
}

const BMessage::Field* BMessage::FindField(std::string_view name) const
{
    for (const auto& f : fFields)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Appends one value, creating the field on first use. The first value fixes the type: a later one
// of another type changes nothing and returns B_BAD_TYPE. Looking the name up first keeps names
// unique, which RemoveName relies on.
status_t BMessage::AddValue(const char* name, type_code type, const void* data, size_t size)
{
    if (!ValidName(name) || (data == nullptr && size != 0))
        return B_BAD_VALUE;
    Field* field = FindField(name);
    if (field == nullptr) {
        if (fFields.size() >= kMaxFields)
            return B_NO_MEMORY;
        field = &fFields.emplace_back();
        field->name = name;
        field->type = type;
    } else if (field->type != type) {
        return B_BAD_TYPE;
    }
    // A field just created has no values and passes this check, so a failure here never leaves an
    // empty field behind.
    if (field->values.size() >= kMaxValuesPerField)
        return B_NO_MEMORY;
    field->values.emplace_back(static_cast<const char*>(data), size);
    return B_OK;
}

status_t BMessage::AddString(const char* name, const char* string)
{
    if (string == nullptr)
        return B_BAD_VALUE;
    // The + 1 stores the NUL too, so that FindString can hand out the bytes as a C string.
    return AddValue(name, B_STRING_TYPE, string, std::strlen(string) + 1);
}

status_t BMessage::AddString(const char* name, std::string_view string)
{
    if (string.find('\0') != std::string_view::npos)
        return B_BAD_VALUE;
    // A view need not end in a NUL; the copy supplies one.
    std::string copy(string);
    return AddValue(name, B_STRING_TYPE, copy.c_str(), copy.size() + 1);
}

status_t BMessage::AddFloat(const char* name, float value)
{
    return AddValue(name, B_FLOAT_TYPE, &value, sizeof value);
}

status_t BMessage::AddInt32(const char* name, int32 value)
{
    return AddValue(name, B_INT32_TYPE, &value, sizeof value);
}

status_t BMessage::AddInt64(const char* name, int64 value)
{
    return AddValue(name, B_INT64_TYPE, &value, sizeof value);
}

status_t BMessage::AddBool(const char* name, bool value)
{
    uint8 byte = value ? 1 : 0;
    return AddValue(name, B_BOOL_TYPE, &byte, 1);
}

status_t BMessage::AddData(const char* name, type_code type, const void* data, size_t size)
{
    // FindScalar later copies a fixed number of bytes, so a scalar of another size is refused
    // here.
    if (ScalarSize(type) != 0 && size != ScalarSize(type))
        return B_BAD_VALUE;
    if (type == B_STRING_TYPE && !ValidValue(type, std::string(static_cast<const char*>(data), size)))
        return B_BAD_VALUE;
    return AddValue(name, type, data, size);
}

status_t BMessage::FindValue(const char* name, type_code type, int32 index, const std::string** value) const
{
    if (name == nullptr || index < 0)
        return B_BAD_VALUE;
    const Field* field = FindField(name);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (field->type != type)
        return B_BAD_TYPE;
    // The index is not negative here, so the cast keeps its value. With two values, 0 and 1 are
    // found and 2 is not.
    if (static_cast<size_t>(index) >= field->values.size())
        return B_BAD_INDEX;
    *value = &field->values[static_cast<size_t>(index)];
    return B_OK;
}

status_t BMessage::FindString(const char* name, int32 index, const char** string) const
{
    const std::string* v = nullptr;
    status_t status = FindValue(name, B_STRING_TYPE, index, &v);
    if (status == B_OK)
        *string = v->c_str();
    return status;
}

status_t BMessage::FindString(const char* name, const char** string) const
{
    return FindString(name, 0, string);
}

status_t BMessage::FindString(const char* name, std::string* string) const
{
    const char* s = nullptr;
    status_t status = FindString(name, 0, &s);
    if (status == B_OK)
        string->assign(s);
    return status;
}

// Shared body of the scalar finders. The type of the find parameter picks the FindData overload
// that takes an index. The value is copied with memcpy because bytes inside a std::string need not
// be aligned for T, and out is written only on success.
template <typename T>
static status_t FindScalar(const BMessage& msg,
                           status_t (BMessage::*find)(const char*, type_code, int32, const void**, ssize_t*)
                               const,
                           const char* name, type_code type, int32 index, T* out)
{
    const void* data = nullptr;
    ssize_t size = 0;
    status_t status = (msg.*find)(name, type, index, &data, &size);
    if (status == B_OK)
        std::memcpy(out, data, sizeof(T));
    return status;
}

status_t BMessage::FindFloat(const char* name, int32 index, float* value) const
{
    return FindScalar(*this, &BMessage::FindData, name, B_FLOAT_TYPE, index, value);
}

status_t BMessage::FindFloat(const char* name, float* value) const
{
    return FindFloat(name, 0, value);
}

status_t BMessage::FindInt32(const char* name, int32 index, int32* value) const
{
    return FindScalar(*this, &BMessage::FindData, name, B_INT32_TYPE, index, value);
}

status_t BMessage::FindInt32(const char* name, int32* value) const
{
    return FindInt32(name, 0, value);
}

status_t BMessage::FindInt64(const char* name, int64* value) const
{
    return FindScalar(*this, &BMessage::FindData, name, B_INT64_TYPE, 0, value);
}

status_t BMessage::FindBool(const char* name, bool* value) const
{
    uint8 byte = 0;
    status_t status = FindScalar(*this, &BMessage::FindData, name, B_BOOL_TYPE, 0, &byte);
    if (status == B_OK)
        *value = byte != 0;
    return status;
}

// For a string the size includes the terminating NUL, so ab gives 3.
status_t BMessage::FindData(const char* name, type_code type, int32 index, const void** data,
                            ssize_t* size) const
{
    const std::string* v = nullptr;
    status_t status = FindValue(name, type, index, &v);
    if (status == B_OK) {
        *data = v->data();
        *size = static_cast<ssize_t>(v->size());
    }
    return status;
}

status_t BMessage::FindData(const char* name, type_code type, const void** data, ssize_t* size) const
{
    return FindData(name, type, 0, data, size);
}

std::string BMessage::GetString(const char* name, std::string_view fallback) const
{
    const char* s = nullptr;
    return FindString(name, &s) == B_OK ? std::string(s) : std::string(fallback);
}

int32 BMessage::GetInt32(const char* name, int32 fallback) const
{
    int32 v = fallback;
    return FindInt32(name, &v) == B_OK ? v : fallback;
}

int64 BMessage::GetInt64(const char* name, int64 fallback) const
{
    int64 v = fallback;
    return FindInt64(name, &v) == B_OK ? v : fallback;
}

bool BMessage::GetBool(const char* name, bool fallback) const
{
    bool v = fallback;
    return FindBool(name, &v) == B_OK ? v : fallback;
}

float BMessage::GetFloat(const char* name, float fallback) const
{
    float v = fallback;
    return FindFloat(name, &v) == B_OK ? v : fallback;
}

bool BMessage::HasField(const char* name) const
{
    return name != nullptr && FindField(name) != nullptr;
}

int32 BMessage::CountValues(const char* name) const
{
    const Field* field = name != nullptr ? FindField(name) : nullptr;
    return field != nullptr ? static_cast<int32>(field->values.size()) : 0;
}

status_t BMessage::RemoveName(const char* name)
{
    for (auto it = fFields.begin(); it != fFields.end(); ++it) {
        if (name != nullptr && it->name == name) {
            // The erase invalidates the iterator, so the loop must end here; names are unique, so
            // there is no second match to look for.
            fFields.erase(it);
            return B_OK;
        }
    }
    return B_NAME_NOT_FOUND;
}

void BMessage::Wipe()
{
    for (Field& f : fFields) {
        // The whole capacity is overwritten, not just the size, so bytes left past the current end
        // go too. A plain memset just before the clear could be optimised away; explicit_bzero is
        // not.
        for (std::string& value : f.values)
            ::explicit_bzero(value.data(), value.capacity());
    }
    fFields.clear();
}

// Writes a 12-byte header and then the fields. A single int32 field named x adds 4 + 2 + 1 + 4
// bytes for its head and 4 + 4 for its value, 31 in all. The casts of name lengths and counts lose
// nothing because AddValue and Unflatten cap both.
std::vector<uint8> BMessage::Flatten() const
{
    std::vector<uint8> out;
    PutU32(out, kMagic);
    PutU32(out, what);
    PutU32(out, static_cast<uint32>(fFields.size()));
    for (const auto& f : fFields) {
        PutU32(out, f.type);
        PutU16(out, static_cast<uint16>(f.name.size()));
        out.insert(out.end(), f.name.begin(), f.name.end());
        PutU32(out, static_cast<uint32>(f.values.size()));
        for (const auto& v : f.values) {
            PutU32(out, static_cast<uint32>(v.size()));
            out.insert(out.end(), v.begin(), v.end());
        }
    }
    return out;
}

// Parses into locals and commits only after the last check, so a failure at any point leaves the
// message as the first two statements made it: no fields and a zero code.
status_t BMessage::Unflatten(const void* data, size_t size)
{
    fFields.clear();
    what = 0;
    if (data == nullptr || size > kMaxFlattenedBytes)
        return B_BAD_DATA;
    Reader in(static_cast<const uint8*>(data), size);
    uint32 magic = 0, newWhat = 0, fieldCount = 0;
    if (!in.U32(&magic) || magic != kMagic || !in.U32(&newWhat) || !in.U32(&fieldCount) ||
        fieldCount > kMaxFields)
        return B_BAD_DATA;
    std::vector<Field> fields;
    for (uint32 i = 0; i < fieldCount; ++i) {
        Field f;
        uint16 nameLength = 0;
        uint32 valueCount = 0;
        // The tests run left to right, so each length is checked before it is used. A field
        // without values is refused, as AddValue never makes one.
        if (!in.U32(&f.type) || !in.U16(&nameLength) || nameLength > kMaxNameBytes ||
            !in.Bytes(nameLength, &f.name) || f.name.find('\0') != std::string::npos ||
            !in.U32(&valueCount) || valueCount == 0 || valueCount > kMaxValuesPerField)
            return B_BAD_DATA;
        // FindField returns the first match, so a second field of the same name could never be
        // read by name.
        for (const auto& other : fields)
            if (other.name == f.name)
                return B_BAD_DATA;
        for (uint32 j = 0; j < valueCount; ++j) {
            uint32 length = 0;
            std::string value;
            if (!in.U32(&length) || !in.Bytes(length, &value) || !ValidValue(f.type, value))
                return B_BAD_DATA;
            f.values.push_back(std::move(value));
        }
        fields.push_back(std::move(f));
    }
    // Leftover bytes mean that the counts did not describe the whole input.
    if (!in.AtEnd())
        return B_BAD_DATA;
    what = newWhat;
    fFields = std::move(fields);
    return B_OK;
}
