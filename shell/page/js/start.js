// The start step, once at the end of the script with every handler attached. A failing
// early step must not keep the core from starting: the steps before "start" are guarded
// and their errors raised again afterwards, so they still show.

function startStep() {
  const failed = [];
  const guard = (step) => {
    try {
      step();
    } catch (err) {
      failed.push(err);
    }
  };
  guard(applyMagic);
  guard(renderHist);
  guard(renderDrasso);
  if (DEMO) {
    guard(demo);
  } else {
    native('start');
    guard(() => {
      if (store.get('welcomed', false) !== true) showSplash();
    });
  }
  for (const err of failed) {
    setTimeout(() => {
      throw err;
    }, 0);
  }
}

wireFrame();
wireToast();
wireGauges();
wireOverlay();
wireLive();
wireTest();
wireServer();
startStep();
