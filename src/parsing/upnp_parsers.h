#pragma once
// Every text and parser of the UPnP router conversation.

#include "parsing/upnp_description.h"
#include "parsing/upnp_soap.h"
#include "parsing/upnp_ssdp.h"
#include "util/url.h"
#include "parsing/upnp_xml.h"
