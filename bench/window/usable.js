// Injected into Vellumly's page (--test-script): logs when the splash is gone and when the
// page is usable (workspace ready, splash gone, a command answered), as epoch milliseconds.
(() => {
  try {
    if (localStorage.getItem('vellumly-onboarding-v3-complete') === null) {
      localStorage.setItem('vellumly-onboarding-v3-complete', 'true');
    }
  } catch {}
  let splashLogged = false;
  const check = async () => {
    const ready = document.querySelector('[data-workspace-ready="true"]');
    const hidden = document.querySelector('.boot-hidden');
    if (ready && !hidden && !splashLogged) {
      splashLogged = true;
      console.log('splash-gone ' + Math.round(performance.timeOrigin + performance.now()));
      await window.vellumlyBridge.invoke('plugin:app|version');
      console.log('usable ' + Math.round(performance.timeOrigin + performance.now()));
      return;
    }
    setTimeout(check, 10);
  };
  addEventListener('DOMContentLoaded', () => void check());
})();
