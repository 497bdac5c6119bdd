import { bridgeForTests, connect, testHooksEnabled } from './base/bridge';
import { timing, yieldToPage } from './state/frame/timings';
import './features/fonts/fonts.css';
import './state/themes/themes.css';
import './state/themes/frame.css';
import './app.css';

// The page first greets the back end and only then builds the first screen: the application's
// script (the shell and everything it imports statically) loads as a chunk of its own once the
// socket is ready, so the handshake does not wait behind the script's compilation and the
// screen's first build, and the screen's first calls go out at once. A back end that neither
// greets nor refuses within MOUNT_WAIT_MS does not hold the screen back any longer.
const MOUNT_WAIT_MS = 300;

const target = document.getElementById('app');
if (!target) throw new Error('The page has no #app element.');

let mounted = false;
async function mountApp(): Promise<void> {
  if (mounted) return;
  mounted = true;
  const [{ mount }, { default: App }] = await Promise.all([import('svelte'), import('./shell/app/App.svelte')]);
  // The shell's script was evaluated in this task; the first build runs in the next, so a call
  // or an input that came in meanwhile does not wait for both.
  await yieldToPage();
  mount(App, { target: target! });
  // Marks that the start-up benchmark reads: when the back end answered and when the first screen was built.
  performance.mark('vellumly-mounted');
}

function showAppLoadFailure(error: unknown): void {
  console.error('The application script failed to load:', error);
  const notice = document.createElement('p');
  notice.className = 'notice';
  notice.dataset.testid = 'app-load-failed';
  notice.setAttribute('role', 'alert');
  notice.textContent = 'Vellumly could not load its page. Reload the window to try again.';
  target!.replaceChildren(notice);
}

const startApp = () => void mountApp().catch(showAppLoadFailure);
const waitCap = setTimeout(startApp, timing('mountWaitMs', MOUNT_WAIT_MS));

void connect().then(
  () => {
    performance.mark('vellumly-connected');
    if (testHooksEnabled()) (window as unknown as { vellumlyBridge: typeof bridgeForTests }).vellumlyBridge = bridgeForTests;
    clearTimeout(waitCap);
    startApp();
  },
  (reason: unknown) => {
    clearTimeout(waitCap);
    startApp();
    // Without the socket nothing works: say so plainly instead of showing an empty editor.
    const notice = document.createElement('p');
    notice.className = 'notice door-refused';
    notice.dataset.testid = 'door-refused';
    notice.setAttribute('role', 'alert');
    notice.textContent = typeof reason === 'string' && reason ? reason : 'Vellumly could not reach its back end.';
    document.body.prepend(notice);
  },
);
