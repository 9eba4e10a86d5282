// Same origin but not admitted by a hash: must not run.
window.unhashedRan = true;
