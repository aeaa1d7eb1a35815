/*
 * Defines the interface's destructor, through which a store is destroyed by base pointer.
 */
#include "platform/fleet/ITqFleetStore.h"

ITqFleetStore::~ITqFleetStore() = default;
