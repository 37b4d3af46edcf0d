// Server & Team view: built in its own step. The frame calls these names; until then they do
// nothing.

function renderServer() {}

function onQuote(e) {}

function onSetup(e) {}

function onImport(e) {}

function onCode(e) {}

function onDeleted(e) {}

function wireServer() {}
