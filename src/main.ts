// Connection script: asks the launcher where the backend listens and moves
// the window there. The start page does not load it.

interface KivoBridge {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
}

declare global {
  interface Window {
    kivo?: KivoBridge;
  }
}

async function connect(): Promise<void> {
  console.log("Wendra Node Desktop App - Connecting to backend...");
  try {
    if (!window.kivo) throw new Error("the command bridge is not available");
    const backendUrl = await window.kivo.invoke<string>("get_backend_url");
    console.log("Backend URL:", backendUrl);
    window.location.href = backendUrl;
  } catch (error) {
    console.error("Failed to get backend URL:", error);
    const app = document.getElementById("app");
    if (app) {
      app.innerHTML = `
        <div class="loading">
          <h1>🦉 Wendra Node</h1>
          <p style="color: #ff6b6b">Failed to connect to backend</p>
          <p style="font-size: 0.9em; opacity: 0.7">Check the logs or configure a remote backend</p>
        </div>
      `;
    }
  }
}

void connect();

export {};
