/*
 * Stores and loads numbers through Boost.Endian, which gives the same bytes on any host and
 * accepts unaligned offsets. No method knows the buffer's size, so the caller must make sure that
 * 2 or 4 bytes exist at the offset.
 */
#include "app/client/impl/firmware/marshal.h"

#include <boost/endian/conversion.hpp>

void LittleEndianMarshal::writeUint16(uint8_t* buffer, uint32_t offset, uint16_t value) const
{
    boost::endian::store_little_u16(buffer + offset, value);
}

// 0x12345678 is stored as the bytes 78 56 34 12.
void LittleEndianMarshal::writeUint32(uint8_t* buffer, uint32_t offset, uint32_t value) const
{
    boost::endian::store_little_u32(buffer + offset, value);
}

uint16_t LittleEndianMarshal::readUint16(const uint8_t* buffer, uint32_t offset) const
{
    return boost::endian::load_little_u16(buffer + offset);
}

uint32_t LittleEndianMarshal::readUint32(const uint8_t* buffer, uint32_t offset) const
{
    return boost::endian::load_little_u32(buffer + offset);
}

void BigEndianMarshal::writeUint16(uint8_t* buffer, uint32_t offset, uint16_t value) const
{
    boost::endian::store_big_u16(buffer + offset, value);
}

// 0x12345678 is stored as the bytes 12 34 56 78.
void BigEndianMarshal::writeUint32(uint8_t* buffer, uint32_t offset, uint32_t value) const
{
    boost::endian::store_big_u32(buffer + offset, value);
}

uint16_t BigEndianMarshal::readUint16(const uint8_t* buffer, uint32_t offset) const
{
    return boost::endian::load_big_u16(buffer + offset);
}

uint32_t BigEndianMarshal::readUint32(const uint8_t* buffer, uint32_t offset) const
{
    return boost::endian::load_big_u32(buffer + offset);
}
