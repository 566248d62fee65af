// The stand-in pages' behaviour until the real main UI is built: sign in,
// verify the e-mail, show who is signed in, sign out.
const fnv1a = (text) => {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
};
const main = (method, ...args) => window.kivo.call(fnv1a('main.Service.' + method), args);
const $ = (id) => document.getElementById(id);
const say = (text) => { $('status').textContent = text; };

const pages = {
  login() {
    $('sign-in').addEventListener('click', async () => {
      $('sign-in').disabled = true;
      $('cancel').hidden = false;
      $('open-again').hidden = false;
      say('Waiting for the browser…');
      const result = await main('SignIn').catch((err) => ({ error: err.message }));
      $('sign-in').disabled = false;
      $('cancel').hidden = true;
      $('open-again').hidden = true;
      if (result.signedIn) window.location.assign('/home');
      else say(result.cancelled ? 'Sign-in cancelled.' : result.error);
    });
    $('cancel').addEventListener('click', () => main('CancelSignIn'));
    $('open-again').addEventListener('click', () => main('OpenSignInPage').catch((err) => say(err.message)));
  },
  'verify-email'() {
    $('check').addEventListener('click', async () => {
      try {
        await main('RefreshIdToken');
        window.location.assign('/home');
      } catch (err) {
        say(err.message);
      }
    });
    $('sign-out').addEventListener('click', () => main('Logout').catch((err) => say(err.message)));
  },
  async app() {
    const user = await main('GetUserDetails');
    $('user').textContent = 'Signed in as ' + user.displayName + '.';
    const info = await main('GetVersionInformation').catch(() => null);
    if (info) $('version').textContent = 'Version ' + info.version + ' (' + info.line + ')';
    $('sign-out').addEventListener('click', () => main('Logout').catch((err) => say(err.message)));
  },
};

window.kivo.on('signedOut', () => window.location.assign('/login'));
pages[document.body.dataset.page]();
