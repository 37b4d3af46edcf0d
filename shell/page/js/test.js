// Tempo-Test view and the test history: built in its own step. The frame and the Live view
// call these names; until then they do nothing.

function onSpeed(e) {}

function renderTestResult(e) {}

function renderHist() {}

function setTestWhat() {}

function wireTest() {}
