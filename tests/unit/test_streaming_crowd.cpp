// A crowd of objects that moves every pass: the far-away check passes over
// the objects whose whole cell is in reach of a client without looking at
// them, and must stream exactly as the walk over every object does.
#include <random>
#include <gtest/gtest.h>
#include "StreamingWorld.h"

using namespace Tavrin3D;
using namespace NetTest;

// Two worlds take the same run: a crowd moved every pass (some objects
// several times, some far away and back within the pass), clients that stand
// or walk among it, handlers that refuse, or move an object or the player in
// the middle of a check. One streams through the index, the other walks every
// object each pass: every pass must send the same packets to the same clients.
TEST(StreamingIndex, ACrowdMovedEveryPassStreamsAsTheFullWalkDoes)
{
	enum { CLIENTS = 4, OBJECTS = 160, PASSES = 300 };
	CStreamingWorld worlds[2];
	std::vector<CNetMachine*> clients[2];
	std::vector<Strong<CSyncedObject>> objects[2];
	std::vector<CVector3D> homes;
	uint32 uiPass = 0;
	for (int i = 0; i < OBJECTS; i++)
		homes.push_back(CVector3D((float)(i % 16 * 16 - 128), (float)(i / 16 * 16 - 80), (float)(i % 3 * 20 - 20)));
	for (int w = 0; w < 2; w++)
	{
		for (int i = 0; i < CLIENTS; i++)
			clients[w].push_back(worlds[w].AddClient(i + 1, CVector3D((float)(i * 40 - 60), (float)(i * 25 - 40), 0)));
		for (int i = 0; i < OBJECTS; i++)
		{
			objects[w].push_back(worlds[w].AddObject(homes[(size_t)i]));
			objects[w].back()->SetStreamOutDistance(220.0f + (float)(i % 5) * 20.0f);
		}
		worlds[w].m_Manager.m_fnStreamIn = [&uiPass](CNetObject* p, CNetMachine* m) {
			return (p->GetId() + m->GetIndex() + uiPass) % 13 == 0;
		};
		std::vector<Strong<CSyncedObject>>* pObjects = &objects[w];
		worlds[w].m_Manager.m_fnStreamOut = [&uiPass, pObjects](CNetObject* p, CNetMachine* m) {
			uint32 roll = (uint32)(p->GetId() * 5 + m->GetIndex()) + uiPass;
			if (roll % 3 == 0)
			{
				// Up out of reach, within its cell.
				CSyncedObject* pOther = (*pObjects)[roll % pObjects->size()];
				CVector3D now;
				pOther->GetPosition(now);
				pOther->SetPosition(CVector3D(now.x, now.y, now.z + 400.0f));
			}
			if (roll % 7 == 0)
				m->GetPlayer()->SetPosition(CVector3D((float)(roll % 300) - 150.0f, (float)(roll % 200) - 100.0f, 0));
			return roll % 5 == 0;
		};
	}

	std::mt19937 random(2024);
	auto pick = [&](int n) { return (int)(random() % (uint32)n); };
	for (int pass = 0; pass < PASSES; pass++)
	{
		SCOPED_TRACE(pass);
		// Passes in runs of ten: moves across the ground (and from cell to
		// cell), then only up and down (within the cells).
		bool bGround = pass % 20 < 10;
		for (int i = 0; i < OBJECTS; i++)
		{
			for (int moves = pick(4); moves > 0; moves--)
			{
				bool bAway = pick(40) == 0;
				CVector3D step(bGround ? (float)(pick(41) - 20) : 0.0f, bGround ? (float)(pick(41) - 20) : 0.0f, (float)(pick(21) - 10));
				bool bHome = bGround && pick(30) == 0;
				for (int w = 0; w < 2; w++)
				{
					CSyncedObject* pObject = objects[w][(size_t)i];
					CVector3D now;
					pObject->GetPosition(now);
					if (bAway)
						pObject->SetPosition(CVector3D(now.x + (bGround ? 2000.0f : 0.0f), now.y, now.z + 300.0f));
					else if (bHome || std::fabs(now.x) > 1000.0f || std::fabs(now.z) > 100.0f)
						pObject->SetPosition(homes[(size_t)i]);
					else
						pObject->SetPosition(CVector3D(now.x + step.x, now.y + step.y, now.z + step.z));
				}
			}
		}
		for (int c = 0; c < CLIENTS; c++)
		{
			if (pick(3) != 0)
				continue;
			CVector3D step((float)(pick(61) - 30), (float)(pick(61) - 30), 0);
			for (int w = 0; w < 2; w++)
			{
				CNetObject* pPlayer = clients[w][(size_t)c]->GetPlayer();
				CVector3D now;
				pPlayer->GetPosition(now);
				bool bFar = std::fabs(now.x) > 200.0f || std::fabs(now.y) > 200.0f;
				pPlayer->SetPosition(bFar ? CVector3D(0, 0, 0) : CVector3D(now.x + step.x, now.y + step.y, 0));
			}
		}
		for (int w = 0; w < 2; w++)
		{
			worlds[w].Sent().clear();
			worlds[w].Pass(w == 0);
		}
		uiPass++;
		ASSERT_TRUE(SameTraffic(worlds[0], worlds[1]));
	}
}
