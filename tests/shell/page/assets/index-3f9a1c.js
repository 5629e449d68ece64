window.fixtureModuleRan = true;
