#pragma once
// Shared between the Lua host's own files only.
#include <vector>
#include <lua5.3/lua.hpp>
#include "LuaScripting/LuaScripting.h"

namespace Tavrin3D
{
	// The VM of a state (kept in the state's extra space), without a call.
	inline CLuaScripting* LuaVMOf(lua_State* L)
	{
		return *static_cast<CLuaScripting**>(lua_getextraspace(L));
	}

	// The error value at the index as log text (values without a string form are described).
	const char* LuaErrorText(lua_State* L, int index);
	// Whether an error text begins with its place ("<chunk>:<line>: ").
	bool LuaHasPlace(const char* szText, size_t length);
	// Pushes the place ("<chunk>:<line>: ") of the innermost Lua function from
	// the stack level on, or "" when there is none.
	void LuaPushPlace(lua_State* L, int iLevel);
	// Whether the main state is still open.
	bool LuaIsLiveState(lua_State* L);
	// The state of the record's VM is closing: the record must not touch it again.
	void LuaForgetState(CLuaScripting::tLuaClass* pRecord);
	// Whether the value at the index is the class table of a reflected class.
	bool LuaIsClassTable(lua_State* L, int index);
	// Class tables are shared by every resource and never handed to scripts:
	// each environment gets its own view of a class (a copy of its fields with
	// the class's metatable), kept in the environment's views table (class
	// table -> view). Pushes the view of the class table at iClass.
	void LuaPushClassView(lua_State* L, int iViews, int iClass);
	// Pushes the class table behind a view (or a class table); false, nothing
	// pushed, for any other value.
	bool LuaPushClassOfView(lua_State* L, int index);
	// The environment's getmetatable, a closure over its views table.
	int LuaFunctionGetMetatable(lua_State* L);
	// Raises Lua's own "C stack overflow" at the calling line when too little
	// is left of the native stack for a library function to call a script
	// back: their recursion is held to the stack, not only to Lua's count.
	inline void LuaCheckStackLeft(lua_State* L)
	{
		if (!CScriptStack::HasRoomForCall())
			luaL_error(L, "C stack overflow");
	}
	// Replaces the pattern functions of the state's string library (find,
	// match, gmatch, gsub) with ones held to the call's time limit.
	void LuaInstallBoundedPatterns(lua_State* L);
	// The same for the table library's functions that loop in C (insert,
	// remove, move, concat, sort).
	void LuaInstallBoundedTableFunctions(lua_State* L);
	// Gives the math table at the index math.random and math.randomseed over
	// a generator of its own.
	void LuaSetRandomFunctions(lua_State* L, int iMath);

	// Meters the work a library function does in C, where the count hook never
	// looks. The function reports its work in steps of bounded cost; every so
	// many steps the call's deadline is looked at, and a call past it is
	// stopped at the place of the script line that called the function. It
	// lives on the stack of a C function that may raise Lua errors, so it has
	// nothing to destroy.
	class CLuaWorkMeter
	{
	public:
		explicit CLuaWorkMeter(lua_State* L) : m_pState(L), m_pVM(CLuaScripting::FromState(L)), m_uiSteps(0) {}

		void Spend(size_t steps)
		{
			m_uiSteps += steps;
			if (m_uiSteps >= CHECK_STEPS)
				Check();
		}

		// Looks at the deadline now.
		void Check();

	private:
		// Steps between two looks at the clock: well under a millisecond of work.
		static const size_t CHECK_STEPS = 1 << 14;

		lua_State* m_pState;
		CLuaScripting* m_pVM;
		size_t m_uiSteps;
	};

	class CLuaObjectTable;

	// The block of an engine object's userdata: a slot of the object table and
	// the slot's generation when the userdata was made.
	struct tObjectBox
	{
		uint32 m_uiSlot;
		uint32 m_uiGeneration;
	};

	// The Lua record of one engine object, kept in its Lua slot: which slots of
	// the object table hold it, and which of them has the userdata scripts get.
	class CLuaObjectRecord : public IUserData
	{
	public:
		explicit CLuaObjectRecord(CLuaObjectTable* pTable);
		~CLuaObjectRecord() override;

		CLuaObjectTable* m_pTable;   // null once the table is gone
		uint32 m_uiCurrent;          // the slot of the live userdata, 0 when none
		uint32 m_uiFirst;            // the first of the slots holding the object, 0 when none
	};

	// The engine objects Lua holds, one slot per userdata (see LuaObjects.cpp).
	class CLuaObjectTable
	{
	public:
		explicit CLuaObjectTable(lua_State* L);
		// After the state closed: releases every object still held.
		~CLuaObjectTable();
		CLuaObjectTable(const CLuaObjectTable&) = delete;
		CLuaObjectTable& operator=(const CLuaObjectTable&) = delete;

		// Pushes the object's userdata, whose metatable is the class table with
		// the registry reference; nil when another state holds the object.
		void Push(lua_State* L, CBaseObject* pObject, int iClassRef);
		// The object of a userdata's block; null once the slot let go of it.
		CBaseObject* GetObject(const tObjectBox* pBox) const
		{
			if (!pBox || pBox->m_uiSlot == 0 || pBox->m_uiSlot > m_Slots.size())
				return nullptr;
			const tSlot& slot = m_Slots[pBox->m_uiSlot - 1];
			return slot.m_uiGeneration == pBox->m_uiGeneration ? slot.m_pObject : nullptr;
		}
		// Releases the objects whose userdata were collected.
		void Sweep(lua_State* L);
		// Makes the object whose finalizer marks the end of the next cycle.
		void ArmSentinel(lua_State* L);
		// After a full collection, outside any script call: gives back the
		// bookkeeping a burst of userdata left (free slots at the end, and the
		// weak table when it is far larger than what is held).
		void Compact(lua_State* L);
		// The state is closing: no more sweeps or sentinels.
		void Close() { m_bClosed = true; }
		// An object's record is going away with its object.
		void ForgetRecord(CLuaObjectRecord* pRecord);

	private:
		struct tSlot
		{
			CBaseObject* m_pObject = nullptr;      // null until its userdata is stored, and while free
			CLuaObjectRecord* m_pRecord = nullptr;
			uint32 m_uiGeneration = 0;             // changes whenever the slot is freed
			uint32 m_uiNext = 0;                   // the record's next slot, or the next free one
			bool m_bTaken = false;                 // not on the free list
		};
		struct tDeadSlot
		{
			uint32 m_uiSlot;
			uint32 m_uiGeneration;
		};

		uint32 TakeSlot();
		void FreeSlot(uint32 uiSlot);
		void Unlink(uint32 uiSlot);

		void NewUserdataTable(lua_State* L);

		int m_iUserdataRef;        // the weak-valued table of slot to userdata
		std::vector<tSlot> m_Slots;
		uint32 m_uiFree;
		uint32 m_uiHighWater;      // the most slots the weak table has held
		uint32 m_uiGenerationFloor; // the highest generation of a slot given back by Compact
		uint32 m_uiUnpaced;        // userdata made since the collector was last told of them
		std::vector<tDeadSlot> m_Dead;
		bool m_bSweeping;
		bool m_bClosed;
	};
}
