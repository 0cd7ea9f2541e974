/*
 * The setting of a fault shim, read from its variable: "<n>" fails the n-th
 * call (counted from 0), "<n>+" the n-th and every later one. Plain C, for
 * the shims (descriptor_fault_shim.c, thread_fault_shim.c, map_fault_shim.c).
 */
#pragma once

#include <stdlib.h>

struct FaultSetting {
    /* -1: nothing fails */
    long failAt;
    int failLater;
};

static inline struct FaultSetting readFaultSetting(const char* variable)
{
    struct FaultSetting none = {-1, 0};
    const char* setting = getenv(variable);
    char* end = NULL;
    if (!setting || !*setting)
        return none;
    const long at = strtol(setting, &end, 10);
    if (at < 0 || (*end != '\0' && !(end[0] == '+' && end[1] == '\0')))
        return none;
    struct FaultSetting read = {at, *end == '+'};
    return read;
}

/* Whether the call with this index fails under the setting. */
static inline int faultFails(const struct FaultSetting* setting, long index)
{
    return setting->failAt >= 0 && (index == setting->failAt || (index > setting->failAt && setting->failLater));
}
