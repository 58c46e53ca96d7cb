#pragma once
// What loads the map files of starting resources: the game's element manager
// implements it and hands itself to the resource manager.
namespace Tavrin3D
{
	class CElementChunk;
	class CResource;

	// Root of the game's element managers: map loading is the server's.
	class CManager
	{
	public:
		virtual ~CManager() {}
		virtual bool LoadMap(const CElementChunk* pMap, CResource* pResource) { return false; }
	};
}
