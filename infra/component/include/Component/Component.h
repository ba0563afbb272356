// Everything a component user or implementer needs.
#ifndef ORVEX_COMPONENT_COMPONENT_H
#define ORVEX_COMPONENT_COMPONENT_H

#include "Component/Client.h"
#include "Component/ComPtr.h"
#include "Component/Factory.h"
#include "Component/ObjectTable.h"
#include "Component/ServerInfo.h"
#include "Component/Unknown.h"

#endif
