/*
 * Compares and offsets the millisecond stamps behind the stream engine's timers, taking the
 * present from zarvoGetStamp; a stamp counts as passed from the moment the clock equals it.
 */
#include "uzarvo_stream_adapter.h"

bool zarvoIsStampPassed(const zarvo_stamp_t* stamp)
{
    return *stamp <= zarvoGetStamp();
}

int64_t zarvoStampDiff(const zarvo_stamp_t* a, const zarvo_stamp_t* b)
{
    return static_cast<int64_t>(*a - *b);
}

int32_t zarvoStampDiff2ms(int64_t difference)
{
    // Keeps only the low 32 bits, so longer differences wrap.
    return static_cast<int32_t>(static_cast<uint32_t>(difference));
}

void zarvoSetFutureStamp(zarvo_stamp_t* stamp, int ms)
{
    *stamp = zarvoGetStamp() + static_cast<zarvo_stamp_t>(static_cast<int64_t>(ms));
}

bool zarvoStampLess(const zarvo_stamp_t* a, const zarvo_stamp_t* b)
{
    return *a < *b;
}

bool zarvoStampLessOrEqual(const zarvo_stamp_t* a, const zarvo_stamp_t* b)
{
    return *a <= *b;
}

void zarvo_update_min_stamp(zarvo_stamp_t* minimum, const zarvo_stamp_t* stamp)
{
    if (*stamp < *minimum)
        *minimum = *stamp;
}
