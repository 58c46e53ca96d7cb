// The userdata through which Lua scripts hold engine objects, and the table
// that keeps the objects alive while their userdata live.
//
// A userdata holds no pointer to its object, only the number of a slot of the
// VM's object table and the slot's generation; the slot holds one count of the
// object. Userdata have no finalizer: in Lua 5.3 an object with a finalizer
// outlives the cycle that finds it dead and counts as live when the next
// cycle's threshold is set, so a heap that churns through such objects (one
// per event, one per vector) grows with every cycle. Instead a weak-valued
// registry table maps each slot to its userdata; once per collection cycle (a
// sentinel with a finalizer marks the end of each) the slots whose userdata
// are gone release their objects.
#include "LuaInternal.h"
#include <algorithm>

namespace Tavrin3D
{
	int g_iUserDataCount = 0;

	namespace
	{
		const char* const SENTINEL_METATABLE = "Tavrin.CycleSentinel";

		// The end of a collection cycle: the dead userdata's objects are let go
		// and the next cycle gets its sentinel.
		int LuaFunctionCycleEnded(lua_State* L)
		{
			CLuaScripting* pVM = CLuaScripting::FromState(L);
			if (CLuaObjectTable* pTable = pVM->GetObjectTable())
			{
				pTable->Sweep(L);
				// The host's own allocation, whichever script's step ran the
				// collector: the heap ceiling does not refuse it (an error here
				// would be raised in that script as an error of a finaliser).
				bool bWasScriptSide = pVM->SetScriptSide(false);
				pTable->ArmSentinel(L);
				pVM->SetScriptSide(bWasScriptSide);
			}
			return 0;
		}
	}

	// CLuaObjectRecord

	CLuaObjectRecord::CLuaObjectRecord(CLuaObjectTable* pTable) : m_pTable(pTable), m_uiCurrent(0), m_uiFirst(0)
	{
		g_iUserDataCount++;
	}

	CLuaObjectRecord::~CLuaObjectRecord()
	{
		// The object dies (possibly obliterated while Lua still holds its
		// userdata): its slots are freed without a release, and a userdata that
		// outlives it finds its slot's generation changed.
		if (m_pTable)
			m_pTable->ForgetRecord(this);
		g_iUserDataCount--;
	}

	// CLuaObjectTable

	CLuaObjectTable::CLuaObjectTable(lua_State* L)
		: m_iUserdataRef(LUA_NOREF), m_uiFree(0), m_uiHighWater(0), m_uiGenerationFloor(0), m_uiUnpaced(0), m_bSweeping(false), m_bClosed(false)
	{
		lua_checkstack(L, 4);
		NewUserdataTable(L);
		luaL_newmetatable(L, SENTINEL_METATABLE);
		lua_pushcfunction(L, LuaFunctionCycleEnded);
		lua_setfield(L, -2, "__gc");
		lua_pop(L, 1);
		ArmSentinel(L);
	}

	CLuaObjectTable::~CLuaObjectTable()
	{
		// The state is closed: every object still held is released, and the
		// records that outlive this table forget it first.
		std::vector<CBaseObject*> held;
		for (tSlot& slot : m_Slots)
		{
			if (!slot.m_pObject)
				continue;
			slot.m_pRecord->m_pTable = nullptr;
			slot.m_pRecord->m_uiCurrent = 0;
			slot.m_pRecord->m_uiFirst = 0;
			held.push_back(slot.m_pObject);
			slot.m_pObject = nullptr;
			slot.m_pRecord = nullptr;
		}
		m_Slots.clear();
		for (CBaseObject* pObject : held)
			pObject->Release();
	}

	void CLuaObjectTable::NewUserdataTable(lua_State* L)
	{
		lua_newtable(L);
		lua_newtable(L);
		lua_pushliteral(L, "v");
		lua_setfield(L, -2, "__mode");
		lua_setmetatable(L, -2);
		if (m_iUserdataRef == LUA_NOREF)
			m_iUserdataRef = luaL_ref(L, LUA_REGISTRYINDEX);
		else
			lua_rawseti(L, LUA_REGISTRYINDEX, m_iUserdataRef);
	}

	void CLuaObjectTable::ArmSentinel(lua_State* L)
	{
		if (m_bClosed || !lua_checkstack(L, 2))
			return;
		// Unreachable from the start: its finalizer runs at the end of the next cycle.
		lua_newuserdata(L, 1);
		luaL_setmetatable(L, SENTINEL_METATABLE);
		lua_pop(L, 1);
	}

	void CLuaObjectTable::Push(lua_State* L, CBaseObject* pObject, int iClassRef)
	{
		CLuaObjectRecord* pRecord = static_cast<CLuaObjectRecord*>(pObject->GetScriptReference());
		if (!pRecord)
		{
			pRecord = new CLuaObjectRecord(this);
			pObject->AddScriptReference(pRecord);
		}
		else if (pRecord->m_pTable != this)
		{
			if (pRecord->m_pTable)
			{
				// Held by another Lua state: it cannot be given to this one.
				lua_pushnil(L);
				return;
			}
			pRecord->m_pTable = this;
			pRecord->m_uiCurrent = 0;
			pRecord->m_uiFirst = 0;
		}

		if (pRecord->m_uiCurrent)
		{
			// The same userdata while it lives, so identity holds in scripts.
			lua_rawgeti(L, LUA_REGISTRYINDEX, m_iUserdataRef);
			if (lua_rawgeti(L, -1, pRecord->m_uiCurrent) != LUA_TNIL)
			{
				lua_remove(L, -2);
				return;
			}
			lua_pop(L, 2);
			pRecord->m_uiCurrent = 0;
		}

		// The collector sees a userdata's few bytes, not the object it keeps
		// alive until the end of the cycle that finds it dead: it is told of
		// about a quarter kilobyte more per userdata, so that a burst of them
		// brings the end of the cycle (and their release) sooner.
		// Not from inside a finalizer (the collector is paused while one runs).
		if (++m_uiUnpaced >= 16 && !m_bSweeping && lua_gc(L, LUA_GCISRUNNING, 0))
		{
			m_uiUnpaced = 0;
			lua_gc(L, LUA_GCSTEP, 4);
		}

		lua_rawgeti(L, LUA_REGISTRYINDEX, m_iUserdataRef);

		// Any allocation below may run a collection step and with it a sweep:
		// the slot joins the table only once its userdata is stored.
		tObjectBox* pBox = static_cast<tObjectBox*>(lua_newuserdata(L, sizeof(tObjectBox)));
		pBox->m_uiSlot = 0;
		pBox->m_uiGeneration = 0;
		lua_rawgeti(L, LUA_REGISTRYINDEX, iClassRef);
		lua_setmetatable(L, -2);
		uint32 uiSlot = TakeSlot();
		pBox->m_uiSlot = uiSlot;
		pBox->m_uiGeneration = m_Slots[uiSlot - 1].m_uiGeneration;
		lua_pushvalue(L, -1);
		lua_rawseti(L, -3, uiSlot);
		lua_remove(L, -2);
		if (uiSlot > m_uiHighWater)
			m_uiHighWater = uiSlot;

		tSlot& slot = m_Slots[uiSlot - 1];
		slot.m_pObject = pObject;
		slot.m_pRecord = pRecord;
		slot.m_uiNext = pRecord->m_uiFirst;
		pRecord->m_uiFirst = uiSlot;
		pRecord->m_uiCurrent = uiSlot;
		pObject->AddRef();
	}

	void CLuaObjectTable::Sweep(lua_State* L)
	{
		if (m_bSweeping || m_bClosed || !lua_checkstack(L, 2))
			return;
		m_bSweeping = true;
		m_Dead.clear();
		lua_rawgeti(L, LUA_REGISTRYINDEX, m_iUserdataRef);
		for (size_t i = 0; i < m_Slots.size(); i++)
		{
			if (!m_Slots[i].m_pObject)
				continue;
			if (lua_rawgeti(L, -1, (lua_Integer)(i + 1)) == LUA_TNIL)
				m_Dead.push_back({(uint32)(i + 1), m_Slots[i].m_uiGeneration});
			lua_pop(L, 1);
		}
		lua_pop(L, 1);
		// A release may end an object, whose record frees its other slots, and
		// a slot freed so may be taken again meanwhile: the generation tells.
		for (const tDeadSlot& dead : m_Dead)
		{
			tSlot& slot = m_Slots[dead.m_uiSlot - 1];
			if (!slot.m_pObject || slot.m_uiGeneration != dead.m_uiGeneration)
				continue;
			CBaseObject* pObject = slot.m_pObject;
			Unlink(dead.m_uiSlot);
			FreeSlot(dead.m_uiSlot);
			pObject->Release();
		}
		m_Dead.clear();
		m_bSweeping = false;
	}

	void CLuaObjectTable::Compact(lua_State* L)
	{
		if (m_bSweeping || m_bClosed || !lua_checkstack(L, 4))
			return;
		// No slot is half made here: only slots on the free list are let go.
		// A userdata that outlived its slot's object may still name one: the
		// slot made again in its place starts past every generation it had.
		while (!m_Slots.empty() && !m_Slots.back().m_bTaken)
		{
			m_uiGenerationFloor = std::max(m_uiGenerationFloor, m_Slots.back().m_uiGeneration);
			m_Slots.pop_back();
		}
		if (m_Slots.size() * 2 < m_Slots.capacity())
			std::vector<tSlot>(m_Slots).swap(m_Slots);
		m_uiFree = 0;
		for (size_t i = m_Slots.size(); i-- > 0;)
		{
			if (m_Slots[i].m_bTaken)
				continue;
			m_Slots[i].m_uiNext = m_uiFree;
			m_uiFree = (uint32)(i + 1);
		}
		// A Lua table keeps its size when emptied: a new one takes what is
		// still held.
		if (m_Slots.size() * 4 >= m_uiHighWater)
			return;
		lua_rawgeti(L, LUA_REGISTRYINDEX, m_iUserdataRef);
		NewUserdataTable(L);
		lua_rawgeti(L, LUA_REGISTRYINDEX, m_iUserdataRef);
		for (size_t i = 0; i < m_Slots.size(); i++)
		{
			if (!m_Slots[i].m_pObject)
				continue;
			lua_rawgeti(L, -2, (lua_Integer)(i + 1));
			lua_rawseti(L, -2, (lua_Integer)(i + 1));
		}
		lua_pop(L, 2);
		m_uiHighWater = (uint32)m_Slots.size();
	}

	void CLuaObjectTable::ForgetRecord(CLuaObjectRecord* pRecord)
	{
		uint32 uiSlot = pRecord->m_uiFirst;
		pRecord->m_uiFirst = 0;
		pRecord->m_uiCurrent = 0;
		pRecord->m_pTable = nullptr;
		while (uiSlot)
		{
			uint32 uiNext = m_Slots[uiSlot - 1].m_uiNext;
			FreeSlot(uiSlot);
			uiSlot = uiNext;
		}
	}

	uint32 CLuaObjectTable::TakeSlot()
	{
		if (m_uiFree)
		{
			uint32 uiSlot = m_uiFree;
			m_uiFree = m_Slots[uiSlot - 1].m_uiNext;
			m_Slots[uiSlot - 1].m_uiNext = 0;
			m_Slots[uiSlot - 1].m_bTaken = true;
			return uiSlot;
		}
		m_Slots.push_back(tSlot());
		m_Slots.back().m_uiGeneration = m_uiGenerationFloor + 1;
		m_Slots.back().m_bTaken = true;
		return (uint32)m_Slots.size();
	}

	void CLuaObjectTable::FreeSlot(uint32 uiSlot)
	{
		tSlot& slot = m_Slots[uiSlot - 1];
		slot.m_pObject = nullptr;
		slot.m_pRecord = nullptr;
		slot.m_uiGeneration++;
		slot.m_bTaken = false;
		slot.m_uiNext = m_uiFree;
		m_uiFree = uiSlot;
	}

	void CLuaObjectTable::Unlink(uint32 uiSlot)
	{
		tSlot& slot = m_Slots[uiSlot - 1];
		CLuaObjectRecord* pRecord = slot.m_pRecord;
		if (pRecord->m_uiCurrent == uiSlot)
			pRecord->m_uiCurrent = 0;
		uint32* puiLink = &pRecord->m_uiFirst;
		while (*puiLink && *puiLink != uiSlot)
			puiLink = &m_Slots[*puiLink - 1].m_uiNext;
		if (*puiLink)
			*puiLink = slot.m_uiNext;
		slot.m_uiNext = 0;
	}
}
