/*
 * Passes the context to CNetGameResourceMgr; adds no state of its own.
 */
#include "ServerResourceMgr.h"

CServerResourceMgr::CServerResourceMgr(Tavrin3D::Context* pContext) : Tavrin3D::CNetGameResourceMgr(pContext)
{
}

CServerResourceMgr::~CServerResourceMgr()
{
}
